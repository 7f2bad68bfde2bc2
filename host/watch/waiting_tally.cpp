/*
 * Turns full and partial backlog counts into one running figure of rows waiting.
 */
#include <algorithm>

#include "host/watch/monitor.h"

namespace ds_host {

int64_t waiting_tally::take(const backlog &read, bool full, int64_t rows_delivered)
{
	if (read.count < 0) {
		counted = -1;
		return -1;
	}
	if (full) {
		counted = read.count;
		counted_rows = rows_delivered;
	} else {
		counted += read.count;
	}
	// Never moves back, or the next partial count would add the same rows twice.
	counted_up_to = std::max(read.highest_id, counted_up_to);
	return std::max<int64_t>(0, counted - (rows_delivered - counted_rows));
}

} // namespace ds_host
