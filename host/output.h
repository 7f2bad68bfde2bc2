// Where batches go: one class per kind of output, and the table of kinds that
// the command line, the configuration file and --help read.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace ds_host {

// What a kind of output may need besides its target.
struct output_settings {
	long exec_timeout_s = 60; /* a command still running then is killed; 0: no limit */
	std::string instance_name;
};

// The outcome of one delivery.
struct delivery_result {
	int status = 0;           /* for the plug-in's status callback: 0 delivered */
	std::string error;        /* why not, for the log (never a secret) */
	long retry_after_ms = -1; /* the peer asked for this pause, if >= 0 */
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

// Writes all of text to fd; false on an error (errno tells).
bool write_all(int fd, const std::string &text);

} // namespace ds_host
