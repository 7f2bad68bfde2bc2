/*
 * Loads the plug-in's shared library, runs instances of it as a host would, and decodes the
 * batches it hands over. plugin() loads the library on first use, and each plugin_instance calls
 * the entry points of that one record with its own configuration and private memory. The scan
 * helpers create the source database, where add_scan_rows sets each time to scan_base_time plus
 * the id. batch_row_ids subtracts that base again, so tests can compare plain ids.
 */
#include "tests/support/plugin_host.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "sim/scan_schema.h"
#include "tests/support/fixtures.h"

void *plugin_library::symbol(const char *name) const { return dlsym(handle, name); }

const plugin_library &plugin()
{
	static plugin_library library;
	if (!library.handle) {
		/* the benchmarks compare builds: one of them may be named here */
		const char *path = getenv("WIFISCAN_PLUGIN_UNDER_TEST");
		// An empty variable counts as unset.
		if (!path || !*path)
			path = WIFISCAN_PLUGIN_PATH;
		// RTLD_NOW makes an unresolved function fail here instead of in the middle of a test.
		library.handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
		if (!library.handle) {
			fprintf(stderr, "cannot load %s: %s\n", path, dlerror());
			abort();
		}
		library.record = host().plugin;
		library.wifi_attr =
			static_cast<const ds_attr *>(dlsym(library.handle, "wifi_attr"));
	}
	return library;
}

// Works on a copy of the plug-in's config struct and on zeroed private memory. The record only
// points into this object's members, so they must stay in place as long as the plug-in uses it.
plugin_instance::plugin_instance(const std::string &name, const std::string &label)
	: name_(name), label_(label), config_(*plugin().record->config),
	  priv_(plugin().record->priv_size, 0)
{
	record_.label = label_.c_str();
	record_.name = name_.c_str();
	record_.config = &config_;
	record_.priv = priv_.data();
}

// Runs deinit only if the test has not done so since the last init.
plugin_instance::~plugin_instance()
{
	if (!deinit_done_)
		deinit();
}

// The option keeps a bare pointer, so the path is first stored in a member that outlives the
// argument.
void plugin_instance::set_db(const std::string &path)
{
	db_path_ = path;
	option(WIFI_DB).value.text = db_path_.c_str();
}

// Only the pointer is stored, so the caller's list must outlive its use by the plug-in.
void plugin_instance::set_list(int position, blob_attr *list, int count)
{
	option(position).value.list = list;
	option(position).count = count;
}

int plugin_instance::init()
{
	// Cleared before the call, so the destructor runs deinit even after a failed init.
	deinit_done_ = false;
	return plugin().record->init(&record_);
}

int plugin_instance::routine() { return plugin().record->routine(&record_); }

int plugin_instance::status(int value) { return plugin().record->status(&record_, value); }

int plugin_instance::deinit()
{
	deinit_done_ = true;
	return plugin().record->deinit(&record_);
}

const char *cache_dir()
{
	static bool made = false;
	if (!made) {
		// Results are ignored because the folders may already exist; mkdir makes one level at a
		// time.
		mkdir("/var/run", 0755);
		mkdir("/var/run/ds", 0755);
		made = true;
	}
	return "/var/run/ds/";
}

// The process id keeps parallel test processes apart and the serial number keeps calls within one
// apart.
std::string unique_name(const std::string &base)
{
	static std::atomic<int> serial{0};
	return "test" + std::to_string(getpid()) + "_" + std::to_string(serial++) + "_" + base;
}

std::string cache_path_of(const std::string &name)
{
	return std::string(cache_dir()) + "wifiscan_" + name;
}

std::string field::text() const
{
	// A missing terminator yields a marker text, so a comparison fails visibly.
	if (value.empty() || value.back() != 0)
		return "<not NUL-terminated>";
	return std::string(value.begin(), value.end() - 1);
}

int64_t field::number() const
{
	uint64_t v = 0;
	for (uint8_t b : value)
		v = (v << 8) | b;
	int bits = static_cast<int>(value.size() * 8);
	// Extends the sign of narrower values: bytes ff fe give 0xfffe, bit 15 is set, and the result
	// is -2. Widths of 0 and 64 are left out because their shifts would be undefined.
	if (bits > 0 && bits < 64 && (v >> (bits - 1)) & 1)
		v |= ~0ull << bits;
	return static_cast<int64_t>(v);
}

// Named attributes carry a name ahead of their data, so they need the blobmsg accessors; the root
// has none.
static field decode_attr(const blob_attr *attr, bool named)
{
	field f;
	f.type = static_cast<int>(blob_id(attr));
	if (named) {
		EXPECT_TRUE(blob_is_extended(attr));
		f.name = blobmsg_name(attr);
	}
	const uint8_t *data =
		static_cast<const uint8_t *>(named ? blobmsg_data(attr) : blob_data(attr));
	size_t len = named ? blobmsg_data_len(attr) : blob_len(attr);
	if (f.type == BLOBMSG_TYPE_ARRAY || f.type == BLOBMSG_TYPE_TABLE) {
		size_t rem = len;
		const blob_attr *pos = reinterpret_cast<const blob_attr *>(data);
		// Checks that a header fits before reading it. A length under 4 also ends the loop, which
		// could otherwise stop advancing.
		while (rem >= 4 && blob_pad_len(pos) <= rem && blob_pad_len(pos) >= 4) {
			f.children.push_back(decode_attr(pos, true));
			rem -= blob_pad_len(pos);
			pos = blob_next(pos);
		}
		EXPECT_EQ(rem, 0u) << "container " << f.name << " has trailing bytes";
	} else {
		f.value.assign(data, data + len);
	}
	return f;
}

field decode_batch(const std::vector<uint8_t> &batch)
{
	const blob_attr *root = reinterpret_cast<const blob_attr *>(batch.data());
	EXPECT_EQ(batch.size(), blob_pad_len(root));
	EXPECT_FALSE(blob_is_extended(root));
	return decode_attr(root, false);
}

std::vector<int64_t> batch_row_ids(const std::vector<uint8_t> &batch)
{
	std::vector<int64_t> out;
	field root = decode_batch(batch);
	// A table at the root is a single row; otherwise the root holds a list of unnamed rows. The
	// first column is the time.
	if (root.type == BLOBMSG_TYPE_TABLE) {
		out.push_back(root.children.at(0).number() - scan_base_time);
		return out;
	}
	for (const field &row : root.children) {
		EXPECT_EQ(row.type, BLOBMSG_TYPE_TABLE);
		EXPECT_EQ(row.name, "");
		out.push_back(row.children.at(0).number() - scan_base_time);
	}
	return out;
}

std::vector<int64_t> last_batch_row_ids()
{
	if (host().batches.empty())
		return {};
	return batch_row_ids(host().batches.back());
}

// With an empty fingerprint the metadata table is not created at all.
void make_scan_db(const std::string &path, const std::string &fingerprint)
{
	std::string sql = scan_data_table_sql;
	if (!fingerprint.empty())
		sql += std::string(scan_metadata_table_sql) + "INSERT INTO metadata VALUES('" +
		       fingerprint + "');";
	run_sql(path, sql);
}

// A null mac or host is stored as SQL NULL, not as empty text.
void add_scan_row(const std::string &path, int id, int64_t time, const char *mac, const char *host,
		  int signal)
{
	auto quoted = [](const char *text) {
		return text ? "'" + std::string(text) + "'" : std::string("NULL");
	};
	run_sql(path, "INSERT INTO wifi_scanner_data VALUES(" + std::to_string(id) + "," +
			      std::to_string(time) + "," + quoted(mac) + "," + quoted(host) + "," +
			      std::to_string(signal) + ");");
}

// Both ends are included, and one transaction spares a commit per row. Values follow from the id:
// 258 gets a MAC ending in 01:02, host6 and signal -59.
void add_scan_rows(const std::string &path, int first, int last)
{
	std::string sql = "BEGIN;";
	for (int id = first; id <= last; id++) {
		char mac[32];
		snprintf(mac, sizeof(mac), "02:00:00:00:%02x:%02x", (id >> 8) & 0xff, id & 0xff);
		sql += "INSERT INTO wifi_scanner_data VALUES(" + std::to_string(id) + "," +
		       std::to_string(scan_base_time + id) + ",'" + mac + "','host" +
		       std::to_string(id % 7) + "'," + std::to_string(-(id % 100) - 1) + ");";
	}
	sql += "COMMIT;";
	run_sql(path, sql);
}
