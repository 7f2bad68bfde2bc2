// An instance's progress as the host sees it: where its ID cache file says
// the next batch starts, the key that batch goes with, and whether a
// confirmed delivery moved that start on. Made once with the instance: the
// plug-in's reader and its functions are found then, not at every batch.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <string>

#include "host/watch/backlog_reader.h"
#include "platform/ds_host.h"

namespace ds_host {

class checkpoint {
public:
	checkpoint() = default;
	checkpoint(const ds_plugin &plugin, const std::string &instance_name,
		   const ds_config *config);

	// The key of the batch about to be delivered: the database, the last
	// sent ID before the batch and the instance's row selection, so that
	// every attempt at one batch, across retries, kills and restarts,
	// carries the same key. Where that start is not certain (no reader,
	// an unreadable file, progress that could not be saved), a key that
	// never repeats; *doubt then says why.
	std::string key_of_next_batch(bool saving_fails, const char **doubt);
	// After a delivery the plug-in was told of: whether its ID cache file
	// now holds a later last sent ID than before the batch.
	bool confirmed_saved();
	// The last sent ID the file held before the batch, or after the last
	// saved confirmation; INT64_MIN when never read.
	int64_t last_saved_id() const { return last_saved_; }
	// Whether a full batch waits after the saved last ID, asked without
	// waiting for a writer's lock (false when it cannot be told). The
	// database stays open for the next question, until end_of_questions.
	bool full_batch_waits(const ds_config *config);
	void end_of_questions() { asking_.reset(); }
	int64_t saved_before_batch() const { return before_; }
	const std::string &cache_file() const { return cache_; }
	const backlog_reader *reader() const { return reader_; }

private:
	// The last sent ID the file holds, or INT64_MIN; its database ID to *database.
	int64_t read_saved(uint64_t *database) const;

	struct connection_closer {
		void operator()(sqlite3 *db) const;
	};
	std::unique_ptr<sqlite3, connection_closer> asking_;
	const backlog_reader *reader_ = nullptr;
	plugin_functions functions_;
	std::string cache_;
	uint64_t selection_hash_ = 0;
	int64_t before_ = INT64_MIN;
	int64_t last_saved_ = INT64_MIN;
};

} // namespace ds_host
