// An instance's progress as the host sees it: where its ID cache file says
// the next batch starts, the key that batch goes with, and whether a
// confirmed delivery moved that start on. Made once with the instance: the
// plug-in's reader and its functions are found then, not at every batch.
#pragma once

#include <sqlite3.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/watch/backlog_reader.h"
#include "platform/ds_host.h"

namespace ds_host {

class checkpoint {
public:
	checkpoint() = default;
	checkpoint(const ds_plugin &plugin, const std::string &instance_name,
		   const ds_config *config);

	// The key of the batch the plug-in just handed over (its private state
	// priv, rows rows): the sender, the database's whole fingerprint, the
	// instance and its row selection, the last sent ID before the batch,
	// the batch's last row ID and its rows. The same rows give the same
	// key, across kills and restarts; other rows, or another router's,
	// never do. Where the start is not certain (no reader, an unreadable
	// file or fingerprint, progress that could not be saved), a key that
	// never repeats; *doubt then says why.
	std::string key_of_next_batch(const void *priv, size_t rows, bool saving_fails,
				      const char **doubt);
	// The key of some of that batch's rows, a part of it: the same sender
	// and fingerprint, after the ID before its first row, up to its last
	// row's ID, its rows. A key that never repeats when the batch's own was
	// in doubt.
	std::string key_of_rows(int64_t after, int64_t upto, size_t rows) const;
	// Whether the keys name their rows (the batch's key is not one that
	// never repeats).
	bool keys_certain() const { return !key_prefix_.empty(); }
	std::string key_never_repeating() const;
	// The IDs of the rows of that batch, in order, from its database: false
	// when they cannot be read or are not the batch's (as many, the last
	// its last).
	bool row_ids_of_batch(const void *priv, size_t rows, std::vector<int64_t> *ids);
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
	// Whether the database's highest row ID is below the last confirmed
	// one (a copy restored over it, its fingerprint the same): its new rows
	// would be taken as delivered. The two IDs into *highest and *confirmed.
	// Asked of the database only when its file changed since the last question.
	bool older_than_progress(const ds_config *config, int64_t *highest, int64_t *confirmed);
	int64_t saved_before_batch() const { return before_; }
	const std::string &cache_file() const { return cache_; }
	const std::string &cut_file() const { return cut_; }
	const backlog_reader *reader() const { return reader_; }

private:
	// The last sent ID the file holds, or INT64_MIN; its database ID to *database.
	int64_t read_saved(uint64_t *database) const;

	struct connection_closer {
		void operator()(sqlite3 *db) const;
	};
	std::unique_ptr<sqlite3, connection_closer> asking_;
	// The database's fingerprint, read again when the file is another.
	const std::string &fingerprint(const ds_config *config);

	const backlog_reader *reader_ = nullptr;
	plugin_functions functions_;
	const ds_config *config_ = nullptr;
	std::string cache_;
	std::string cut_;
	std::string instance_;
	std::string selection_;
	std::string fingerprint_;
	struct file_state {
		dev_t device = 0;
		ino_t inode = 0;
		off_t size = -1;
		struct timespec modified {};
	} asked_about_;
	bool older_ = false;
	int64_t highest_ = -1, confirmed_ = -1;
	dev_t fingerprint_device_ = 0;
	ino_t fingerprint_inode_ = 0;
	int64_t before_ = INT64_MIN;
	std::string key_prefix_; /* the sender and the fingerprint's hash; "" in doubt */
	int64_t last_saved_ = INT64_MIN;
};

} // namespace ds_host
