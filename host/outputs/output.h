// Where batches go: one class per kind of output, and the table of kinds that
// the command line, the configuration file and --help read.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace ds_host {

// What a kind of output may need besides its target.
struct output_settings {
	long exec_timeout_s = 60;         /* a command still running then is killed; 0: no limit */
	long connect_timeout_ms = 10000;  /* --http, --mqtt: to reach the peer */
	long delivery_timeout_ms = 30000; /* a whole delivery, the peer's answer included */
	std::vector<std::string> http_headers;
	std::string http_ca_file;
	std::string mqtt_ca_file;
	std::string mqtt_password_file; /* else DS_MQTT_PASSWORD */
	std::string mqtt_client_id;     /* empty: from the instance name */
	std::string instance_name;
};

// The outcome of one delivery.
struct delivery_result {
	int status = 0;                /* for the plug-in's status callback: 0 delivered */
	std::string error;             /* why not, for the log (never a secret) */
	long long retry_after_ms = -1; /* the peer asked for this pause, if >= 0 */
	static delivery_result failed(std::string why, int status = 1)
	{
		delivery_result r;
		r.status = status ? status : 1;
		r.error = std::move(why);
		return r;
	}
};

class output {
public:
	virtual ~output() = default;
	// Delivers one batch, a JSON text ending in a newline.
	virtual delivery_result deliver(const std::string &line) = 0;
	// The output as it may be printed: no credentials.
	virtual std::string describe() const = 0;
	// Takes what the output needs for the host's life (a file's lock);
	// why it cannot, when another process holds it.
	virtual std::string claim() { return {}; }
};

// One row per kind of output.
struct output_kind {
	const char *flag;        /* command-line option, e.g. "--output-file" */
	const char *config_key;  /* key of an instance in a configuration file */
	const char *value_name;  /* the target's name in --help */
	const char *description; /* --help text, lines of at most 50 columns */
	std::unique_ptr<output> (*make)(const std::string &target, const output_settings &);
	// Refuses a target that can never work (a bad URL); empty when it may.
	std::string (*check)(const std::string &target);
	// The target as it may be printed.
	std::string (*show)(const std::string &target);
};

extern const output_kind output_kinds[];
extern const size_t output_kind_count;

const output_kind *find_output_by_flag(const std::string &flag);
const output_kind *find_output_by_key(const std::string &key);

// Standard output, when no output is chosen.
std::unique_ptr<output> make_stdout_output();

// A chosen output: its kind (NULL for standard output) and target.
struct output_choice {
	const output_kind *kind = nullptr;
	std::string target;
	std::string show() const { return kind ? kind->show(target) : "standard output"; }
	std::unique_ptr<output> make(const output_settings &settings) const
	{
		return kind ? kind->make(target, settings) : make_stdout_output();
	}
};

// Writes all of text to fd; false on an error (errno tells) or when a stop
// signal came (errno EINTR).
bool write_all(int fd, const std::string &text);

// The network outputs (http_output.cpp, mqtt_output.cpp).
std::unique_ptr<output> make_http_output(const std::string &url, const output_settings &settings);
std::unique_ptr<output> make_mqtt_output(const std::string &url, const output_settings &settings);
std::string check_http_url(const std::string &url);
std::string check_mqtt_url(const std::string &url);
// A URL as it may be printed: without its user-info.
std::string show_url(const std::string &url);

} // namespace ds_host
