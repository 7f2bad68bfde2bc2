#include "host/outputs/http_answer.h"

#include <algorithm>

namespace ds_host {

namespace {

constexpr long long most_seconds = 1000000000; /* beyond any --max-backoff */

} // namespace

delivery_result classify_http_answer(const std::string &shown, long status, const std::string &body,
				     long long retry_after_s)
{
	if (status >= 200 && status < 300)
		return {};
	std::string first_line = one_line(body.substr(0, body.find_first_of("\r\n")));
	if (status >= 400 && status < 500 && status != 408 && status != 429) {
		/* the collector will not take this batch as it is: kept, not dropped */
		delivery_result refused = delivery_result::failed(
			shown + ": refused by the collector (HTTP " + std::to_string(status) +
			(first_line.empty() ? "" : ": " + first_line) +
			"); the batch is kept and retried every --max-backoff" +
			(status == 413 ? " (a smaller wifi_segments makes smaller batches)" : ""));
		refused.refused = true;
		return refused;
	}
	delivery_result result =
		delivery_result::failed(shown + " answered " + std::to_string(status) +
					(first_line.empty() ? "" : ": " + first_line));
	if (retry_after_s >= 0 && (status == 429 || status == 503))
		result.retry_after_ms = std::min(retry_after_s, most_seconds) * 1000;
	return result;
}

} // namespace ds_host
