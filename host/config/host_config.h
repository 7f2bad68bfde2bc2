// Instance configuration for the development host: every value checked
// against the plug-in's own option table, then laid into a configuration
// block of the plug-in's layout.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/common/text.h"
#include "host/config/command_line.h"
#include "host/outputs/output.h"
#include "host/settings/flags.h"
#include "platform/ds_host.h"

struct blob_buf;

namespace ds_host {

struct config_document; /* config/config_file.h: the JSON library's full header */

// What an instance runs with besides the plug-in's options: where its
// batches go, and the values of every row an instance may set (the
// outputs' settings, its pacing), from the rows' defaults, the
// configuration file's host object, the instance's own keys and the
// command line.
struct instance_settings {
	output_choice output;
	setting_values values;
	long interval_ms() const { return values.interval_ms; }
	long max_backoff_ms() const { return values.max_backoff_ms; }
	long max_failures() const { return values.max_failures; }
	long linger_ms() const { return values.linger_ms; }
	// Where batches refused for good are set aside; "" for nowhere.
	const std::string &dead_letter_file() const { return values.dead_letter_file; }
	// The fixed fields every row gains, NAME=VALUE each.
	const std::vector<std::string> &fields() const { return values.fields; }
	// Whether a batch's body is a row a line rather than a JSON array.
	bool ndjson() const { return values.format == batch_format::ndjson; }
	// Rows per second an instance delivers at most; 0 for no limit.
	long max_rate() const { return values.max_rate; }
	// The most bytes of a batch's body; 0 for no cap.
	long max_batch_bytes() const { return values.max_batch_bytes; }
	// The host's status every this many seconds; 0: none.
	long heartbeat_s() const { return values.heartbeat_s; }
	// Where the instance may send it: the URL it is POSTed to, and the
	// topic it is published to on an MQTT output's connection; "" for none.
	const std::string &heartbeat_url() const { return values.heartbeat_url; }
	std::string heartbeat_topic() const;
	// What two instances with the same heartbeat send it to alike (the
	// first of them sends it), one for each place it goes to.
	std::vector<std::string> heartbeat_places() const;
	// Equal for two instances that run alike.
	std::string signature() const;
	// Those of an options' values that an instance may set, and its output.
	static instance_settings of(const options &o, const output_choice &output);
};

// Out of line: the sources that include this header need none of the blob
// library's (a build against another blob library recompiles less).
struct blob_buf_deleter {
	void operator()(blob_buf *buf) const;
};

// One instance: its record, its configuration block and what the block points to.
class instance_config {
public:
	instance_config(const ds_plugin &plugin, std::string name, std::string label);
	instance_config(const instance_config &) = delete;
	instance_config &operator=(const instance_config &) = delete;

	// Sets an option from a JSON value (lists: an array, or one entry).
	void set(const std::string &option, const nlohmann::json &value);
	// Sets an option from a command-line text; a list option gains one entry.
	void set_text(const std::string &option, const std::string &text);

	const std::string &name() const { return name_; }
	const std::string &label() const { return label_; }
	ds_config *block() { return reinterpret_cast<ds_config *>(block_.data()); }
	int option_count() const { return option_count_; }
	ds_option &option(int position);
	const ds_option &option(int position) const;
	// Refuses values that pass their option's own checks but can never
	// work: a name too long for the instance's files (file_name_room bytes
	// are left for it), a list with more entries than a statement can
	// compare (max_list_entries).
	void check_limits(size_t file_name_room, int max_list_entries) const;

	instance_settings settings;

private:
	int find(const std::string &option) const;
	[[noreturn]] void fail(const std::string &option, const std::string &what) const;
	void set_scalar(int position, const nlohmann::json &value);
	void add_entry(int position, const nlohmann::json &value, size_t index);
	void clear_list(int position);

	std::string name_;
	std::string label_;
	int option_count_ = 0;
	std::vector<std::max_align_t> block_;
	std::deque<std::string> texts_;
	// by position: the buffer holding a list option's entries, once it is set here
	std::vector<std::unique_ptr<blob_buf, blob_buf_deleter>> lists_;
};

// Values of a configuration file nested deeper than this are refused while parsing.
constexpr int max_json_depth = 32;

// A configuration file:
// {"host": {"interval": 500, "http_headers": {"X-Site": "lab"}, ...},
//  "instances": [{"name": "1", "label": "scan", "options": {"wifi_db": "...", ...},
//                 "output_file": "...", "interval": 1000, ...}]}
// The host object's settings go into o (where the command line gave none).
void apply_host_settings(options &o, const config_document &document);

// The document's instances, each with o's settings overridden by its own
// keys (where the command line gave none).
std::vector<std::unique_ptr<instance_config>>
instances_of_document(const ds_plugin &plugin, const config_document &document, const options &o);

// The configurations of the command line or of its configuration file's
// document, every value checked (limits included); instances without an
// output of their own take the host's.
std::vector<std::unique_ptr<instance_config>>
make_configs(const ds_plugin &plugin, const options &o, const config_document *document);

// What a run, --check, status and a reload run: the command line over the
// configuration file's host settings, the plug-in, and the instances.
struct run_config {
	run_config();
	run_config(run_config &&) noexcept;
	run_config &operator=(run_config &&) noexcept;
	~run_config();
	options o;
	std::unique_ptr<config_document> document; /* NULL without --config */
	const ds_plugin *plugin = nullptr;
	std::vector<std::unique_ptr<instance_config>> instances;
};
// How the plug-in is found once the host settings are known (its path may be one).
using plugin_loader = std::function<const ds_plugin &(const options &o)>;
// The one way from a command line to instances: the file --config names
// read (or text taken as its contents, when given), its host settings
// applied where the command line gave none, the plug-in loaded, every
// instance made and checked. Throws config_error or usage_error.
run_config load_run_config(const options &command_line, const plugin_loader &load,
			   const std::string *text = nullptr);

// An option's value as --check, describe and a reload's comparison show it.
std::string option_value_text(const ds_option &o);

// A readable word for an option kind.
const char *kind_name(int kind);
const char *blobmsg_type_name(int type);

} // namespace ds_host
