#include "host/driver/checkpoint.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>

#include "host/common/host_log.h"
#include "host/common/instance_files.h"
#include "host/driver/plugin_host.h"

namespace ds_host {

namespace {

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
	std::string key = "once-";
	for (unsigned char b : bytes)
		key += std::string{digits[b >> 4], digits[b & 15]};
	return key;
}

} // namespace

checkpoint::checkpoint(const ds_plugin &plugin, const std::string &instance_name,
		       const ds_config *config)
	: reader_(find_backlog_reader(plugin.name)), functions_(find_plugin_functions()),
	  cache_(cache_path(cache_directory, plugin.name, instance_name))
{
	if (reader_)
		selection_hash_ = fnv1a(instance_name + '\0' + reader_->row_selection(config));
}

int64_t checkpoint::read_saved(uint64_t *database) const
{
	int64_t id = INT64_MIN;
	uint64_t db = 0;
	if (!reader_ || !reader_->saved_last_id(functions_, cache_, &id, &db))
		return INT64_MIN;
	if (database)
		*database = db;
	return id;
}

std::string checkpoint::key_of_next_batch(bool saving_fails, const char **doubt)
{
	uint64_t database = 0;
	before_ = read_saved(&database);
	*doubt = !reader_               ? "the host cannot read this plug-in's files"
		 : before_ == INT64_MIN ? "its ID cache file cannot be read"
		 : saving_fails         ? "its progress could not be saved"
					: nullptr;
	if (*doubt)
		return unrepeatable_key();
	char key[80];
	std::snprintf(key, sizeof(key), "%016llx-%lld-%016llx",
		      static_cast<unsigned long long>(database), static_cast<long long>(before_),
		      static_cast<unsigned long long>(selection_hash_));
	return key;
}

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
	return waiting >= reader_->batch_rows(config);
}

bool checkpoint::confirmed_saved()
{
	int64_t after = read_saved(nullptr);
	if (after != INT64_MIN && after > before_) {
		last_saved_ = after;
		return true;
	}
	return false;
}

} // namespace ds_host
