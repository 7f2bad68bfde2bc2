/*
 * Turns the last sent ID in an instance's cache file into batch keys, and into answers about what
 * lies after that ID in the database. key_of_next_batch comes first for each batch: it sets
 * before_ and key_prefix_, on which key_of_rows, row_ids_of_batch and confirmed_saved then rely. A
 * read that fails ends in INT64_MIN, an empty fingerprint or false, and a key in doubt is replaced
 * by a random one. Database questions use read-only connections, and full_batch_waits alone keeps
 * its own open between calls.
 */
#include "host/driver/checkpoint.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>

#include "host/common/file_checks.h"
#include "host/common/host_log.h"
#include "host/common/instance_files.h"
#include "host/common/owned_fd.h"
#include "host/driver/plugin_host.h"
#include "host/outputs/output.h"

namespace ds_host {

namespace {

// The 64-bit FNV-1a hash; its overflow wraps by design. The result is part of keys that must come
// out the same after a restart, so another hash would rename every batch.
uint64_t fnv1a(const std::string &text)
{
	uint64_t hash = 14695981039346656037ULL;
	for (unsigned char c : text)
		hash = (hash ^ c) * 1099511628211ULL;
	return hash;
}

// A key no other batch has had or will have, for a batch whose start the
// host cannot be sure of.
std::string unrepeatable_key()
{
	unsigned char bytes[16] = {};
	size_t got = 0;
	while (got < sizeof(bytes)) {
		ssize_t n = getrandom(bytes + got, sizeof(bytes) - got, 0);
		if (n > 0)
			got += static_cast<size_t>(n);
		else if (errno != EINTR)
			break;
	}
	static const char digits[] = "0123456789abcdef";
	// Each byte gives two digits, high half first (0x3f becomes "3f"), so 32 digits follow the
	// five characters of "once-". sender_id cuts off exactly those five.
	std::string key = "once-";
	for (unsigned char b : bytes)
		key += std::string{digits[b >> 4], digits[b & 15]};
	return key;
}

/* Who sends: the machine's ID, or else one drawn once and kept beside the
 * progress, so that a key names its router across restarts. */
std::string sender_id()
{
	std::string id;
	std::ifstream("/etc/machine-id") >> id;
	// A missing file leaves id empty, and a text such as "uninitialized" has the wrong length:
	// both go on to the kept ID.
	if (id.size() == 32 && id.find_first_not_of("0123456789abcdef") == std::string::npos &&
	    id != std::string(32, '0'))
		return id;
	std::string kept = std::string(cache_directory) + "/.ds-host-sender";
	std::ifstream(kept) >> id;
	if (id.size() == 32 && id.find_first_not_of("0123456789abcdef") == std::string::npos)
		return id;
	id = unrepeatable_key().substr(5);
	// Written beside and renamed only after write, fsync and close all succeeded, so a kill midway
	// leaves no half-written ID under the kept name.
	std::string temporary = kept + ".tmp";
	owned_fd fd(open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
	std::string line = id + "\n";
	if (fd && write_all(fd.get(), line) && fsync(fd.get()) == 0 && fd.close() &&
	    rename(temporary.c_str(), kept.c_str()) == 0)
		sync_directory(cache_directory);
	return id; /* not kept: this run's keys are still its own */
}

} // namespace

checkpoint::checkpoint(const ds_plugin &plugin, const std::string &instance_name,
		       const ds_config *config)
	: reader_(find_backlog_reader(plugin.name)), functions_(loaded_plugin_functions()),
	  config_(config), cache_(cache_path(cache_directory, plugin.name, instance_name)),
	  cut_(cut_path(cache_directory, plugin.name, instance_name)), instance_(instance_name)
{
	// Taken once here, though it is hashed into every certain key. config is kept as a bare
	// pointer and must outlive this object.
	if (reader_)
		selection_ = reader_->row_selection(config);
}

int64_t checkpoint::read_saved(uint64_t *database) const
{
	// INT64_MIN stands for "cannot be told" throughout this class. *database is written on success
	// only, so callers set it beforehand.
	int64_t id = INT64_MIN;
	uint64_t db = 0;
	if (!reader_ || !reader_->saved_last_id(functions_, cache_, &id, &db))
		return INT64_MIN;
	if (database)
		*database = db;
	return id;
}

// Needs reader_ set. The cached text is reused while the path leads to the same device and inode,
// so writes in place keep it and a file renamed over the database is read anew. An empty text is
// not reused, so a failed read is tried again at the next call.
const std::string &checkpoint::fingerprint(const ds_config *config)
{
	std::string path = reader_->database(config);
	struct stat st;
	if (stat(path.c_str(), &st) != 0) {
		fingerprint_.clear();
		return fingerprint_;
	}
	if (!fingerprint_.empty() && st.st_dev == fingerprint_device_ &&
	    st.st_ino == fingerprint_inode_)
		return fingerprint_;
	fingerprint_.clear();
	quiet_messages quiet;
	std::unique_ptr<sqlite3, connection_closer> db(
		functions_.open_db(path.c_str(), SQLITE_OPEN_READONLY));
	if (db && reader_->fingerprint && reader_->fingerprint(db.get(), &fingerprint_)) {
		fingerprint_device_ = st.st_dev;
		fingerprint_inode_ = st.st_ino;
	}
	return fingerprint_;
}

std::string checkpoint::key_of_next_batch(const void *priv, size_t rows, bool saving_fails,
					  const char **doubt)
{
	// Read before the plug-in is told of the delivery: afterwards the file may already hold this
	// batch's last ID.
	before_ = read_saved(nullptr);
	const std::string *whole = reader_ ? &fingerprint(config_) : nullptr;
	*doubt = !reader_ || !reader_->handed_over_up_to
			 ? "the host cannot read this plug-in's files"
		 : before_ == INT64_MIN ? "its ID cache file cannot be read"
		 : whole->empty()       ? "its database's fingerprint cannot be read"
		 : saving_fails         ? "its progress could not be saved"
					: nullptr;
	// Cleared before the doubt is judged, so that key_of_rows and keys_certain also see a batch in
	// doubt. whole is null only without a reader, which the first test above catches before it is
	// dereferenced.
	key_prefix_.clear();
	if (*doubt)
		return unrepeatable_key();
	// Drawn once per process and shared by all instances, so it stays the same within a run even
	// when it could not be kept on disk.
	static const std::string sender = sender_id();
	char prefix[80];
	// The zero bytes keep neighbouring fields apart: "ab" with "c" and "a" with "bc" hash
	// differently. 32 digits, a dash and 16 digits make 49 characters, well within the buffer.
	std::snprintf(prefix, sizeof(prefix), "%s-%016llx", sender.c_str(),
		      static_cast<unsigned long long>(
			      fnv1a(*whole + '\0' + instance_ + '\0' + selection_)));
	key_prefix_ = prefix;
	return key_of_rows(before_, reader_->handed_over_up_to(priv), rows);
}

std::string checkpoint::key_of_rows(int64_t after, int64_t upto, size_t rows) const
{
	if (key_prefix_.empty())
		return unrepeatable_key();
	// Rows after ID 100 up to 120, 15 of them, end in "-100-120-15"; the count is separate because
	// IDs can have gaps. At its longest the key has 49 + 3 * 21 = 112 characters.
	char key[160];
	std::snprintf(key, sizeof(key), "%s-%lld-%lld-%zu", key_prefix_.c_str(),
		      static_cast<long long>(after), static_cast<long long>(upto), rows);
	return key;
}

std::string checkpoint::key_never_repeating() const { return unrepeatable_key(); }

bool checkpoint::row_ids_of_batch(const void *priv, size_t rows, std::vector<int64_t> *ids)
{
	if (!reader_ || !reader_->row_ids || !reader_->handed_over_up_to || before_ == INT64_MIN)
		return false;
	quiet_messages quiet;
	std::unique_ptr<sqlite3, connection_closer> db(
		functions_.open_db(reader_->database(config_).c_str(), SQLITE_OPEN_READONLY));
	if (!db)
		return false;
	sqlite3_busy_timeout(db.get(), 0); /* the loop never waits for a writer */
	// The rows are read again from the database, so they count as the batch's only if their number
	// and last ID both match. Use *ids only on true; a batch of no rows gives false.
	return reader_->row_ids(db.get(), functions_, config_, before_, static_cast<int64_t>(rows),
				ids) &&
	       ids->size() == rows && !ids->empty() &&
	       ids->back() == reader_->handed_over_up_to(priv);
}

// The v2 close does not refuse a connection that still has unfinished statements; it ends once
// they are finalized.
void checkpoint::connection_closer::operator()(sqlite3 *db) const { sqlite3_close_v2(db); }

bool checkpoint::full_batch_waits(const ds_config *config)
{
	if (!reader_ || !reader_->batch_rows || !reader_->count_waiting)
		return false;
	int64_t after = read_saved(nullptr);
	if (after == INT64_MIN)
		return false;
	quiet_messages quiet; /* the host's question: the plug-in's messages are for its runs */
	if (!asking_) {
		asking_.reset(functions_.open_db(reader_->database(config).c_str(),
						 SQLITE_OPEN_READONLY));
		if (!asking_)
			return false;
		sqlite3_busy_timeout(asking_.get(), 0); /* the loop never waits for a writer */
	}
	int64_t waiting = 0;
	if (!reader_->count_waiting(asking_.get(), functions_, config, after, &waiting)) {
		asking_.reset(); /* a replaced database: asked anew next time */
		return false;
	}
	// With batches of 50 rows, 50 waiting give true and 49 give false.
	return waiting >= reader_->batch_rows(config);
}

bool checkpoint::older_than_progress(const ds_config *config, int64_t *highest, int64_t *confirmed)
{
	if (!reader_ || !reader_->highest_id)
		return false;
	std::string path = reader_->database(config);
	struct stat st;
	if (stat(path.c_str(), &st) != 0)
		return false;
	file_state now{st.st_dev, st.st_ino, st.st_size, st.st_mtim};
	// The first question always misses, as the remembered size starts at -1. On a match the
	// earlier answer is repeated without opening the database or reading the cache file.
	if (now.device == asked_about_.device && now.inode == asked_about_.inode &&
	    now.size == asked_about_.size && now.modified.tv_sec == asked_about_.modified.tv_sec &&
	    now.modified.tv_nsec == asked_about_.modified.tv_nsec) {
		*highest = highest_;
		*confirmed = confirmed_;
		return older_;
	}
	uint64_t database = 0;
	int64_t saved = read_saved(&database);
	quiet_messages quiet;
	std::unique_ptr<sqlite3, connection_closer> db(
		functions_.open_db(path.c_str(), SQLITE_OPEN_READONLY));
	if (!db || saved == INT64_MIN)
		return false;
	sqlite3_busy_timeout(db.get(), 0); /* the loop never waits for a writer */
	int64_t top = -1;
	if (!reader_->highest_id(db.get(), &top))
		return false;
	// Remembered only once every read succeeded, so a failure is asked again. The state was taken
	// before the database was opened, so a write made meanwhile shows as a change next time.
	// Highest 320 against 500 confirmed, with the same database ID, is older.
	asked_about_ = now;
	highest_ = top;
	confirmed_ = saved;
	/* another database (its ID not the file's) starts over: not older */
	older_ = top < saved && functions_.get_db_id && functions_.get_db_id(db.get()) == database;
	*highest = highest_;
	*confirmed = confirmed_;
	return older_;
}

bool checkpoint::confirmed_saved()
{
	int64_t after = read_saved(nullptr);
	// Strictly later: an unchanged ID means nothing was saved. If before_ was unreadable, any ID
	// above INT64_MIN counts. before_ itself moves on with the next key_of_next_batch.
	if (after != INT64_MIN && after > before_) {
		last_saved_ = after;
		return true;
	}
	return false;
}

} // namespace ds_host
