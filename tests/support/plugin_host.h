/*
 * Loads the real shared object once, as a host does, and makes instances
 * from its registered record.
 */
#ifndef PLUGIN_HOST_H
#define PLUGIN_HOST_H

#include <sqlite3.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/blob_api.h"
#include "platform/ds_host.h"
#include "plugin/wifiscan.h"
#include "tests/support/test_host.h"

struct plugin_library {
	void *handle = nullptr;
	ds_plugin *record = nullptr;
	const ds_attr *wifi_attr = nullptr;
	void *symbol(const char *name) const;
	template <typename F>
	F function(const char *name) const
	{
		return reinterpret_cast<F>(symbol(name));
	}
};

/* The plug-in, loaded on first use with RTLD_NOW. */
const plugin_library &plugin();

/* One instance: a configuration block copied from the record's defaults, a
 * zero-filled private state, and the callbacks to drive it. */
class plugin_instance {
public:
	explicit plugin_instance(const std::string &name, const std::string &label = "test");
	~plugin_instance();
	plugin_instance(const plugin_instance &) = delete;
	plugin_instance &operator=(const plugin_instance &) = delete;

	ds_config &config() { return config_; }
	ds_option &option(int position) { return config_.options[position]; }
	void set_db(const std::string &path);
	void set_segments(int segments) { option(WIFI_SEGMENTS).value.integer = segments; }
	void set_object(bool object) { option(WIFI_OBJECT).value.boolean = object ? 1 : 0; }
	void set_filter(int type) { option(WIFI_FILTER).value.integer = type; }
	/* The list stays the caller's. */
	void set_list(int position, blob_attr *list, int count);

	int init();
	int routine();
	int status(int status);
	int deinit();

	wifiscan_state &state() { return *reinterpret_cast<wifiscan_state *>(priv_.data()); }
	ds_instance &record() { return record_; }

private:
	std::string name_;
	std::string label_;
	std::string db_path_;
	ds_config config_;
	std::vector<unsigned char> priv_;
	ds_instance record_{};
	bool deinit_done_ = true;
};

/* The cache directory of the plug-in, created when missing. */
const char *cache_dir();
/* An instance name unique to this test run. */
std::string unique_name(const std::string &base);
std::string cache_path_of(const std::string &name);

/* A decoded blobmsg value, for checking batches field by field. */
struct field {
	std::string name;
	int type;
	std::vector<uint8_t> value; /* as stored: big-endian numbers, texts with their NUL */
	std::vector<field> children;
	std::string text() const;
	int64_t number() const; /* sign-extended from its width */
};

/* Decodes a batch as copied by the test host: the root and its fields. */
field decode_batch(const std::vector<uint8_t> &batch);

/* add_scan_rows gives row n the time stamp scan_base_time + n, so that a
 * batch tells which rows it holds. */
constexpr int64_t scan_base_time = 1700000000;

/* The rows of a batch by their time stamps (array or table root). */
std::vector<int64_t> batch_row_ids(const std::vector<uint8_t> &batch);
/* Those of the last batch the test host copied; empty when there is none. */
std::vector<int64_t> last_batch_row_ids();

/* A scan database: table wifi_scanner_data and, unless fingerprint is
 * empty, table metadata with that fingerprint. */
void make_scan_db(const std::string &path, const std::string &fingerprint);
void add_scan_row(const std::string &path, int id, int64_t time, const char *mac, const char *host,
		  int signal);
void add_scan_rows(const std::string &path, int first, int last);

#endif
