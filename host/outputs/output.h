// Where batches go: the interface of an output, and the registry of the
// kinds of output that the command line, the configuration file and --help
// read. Each kind is one file beside this one: its class, its settings and
// its row.
#pragma once

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "host/common/identity.h"
#include "host/common/text.h"
#include "host/outputs/url_text.h"
#include "host/settings/flags.h"
#include "host/settings/setting_values.h"

namespace ds_host {

// The outcome of one delivery, in parts: what became of the batch, what
// happened, what to do about it, and the target it happened at. Lines and
// records are composed from the parts.
struct delivery_result {
	enum class outcome {
		delivered,
		retry,          /* the peer, or the way to it, failed: the batch goes again */
		refused,        /* the peer will not take the batch as it is */
		target_failure, /* the target is wrong (its URL, its credentials): any batch fares so */
	};
	outcome kind = outcome::delivered;
	std::string target; /* where it went, as it may be shown; "" for the output's one */
	/* how the whole text names the target: not at all, "URL: message", or
	 * "URL answered ..." */
	enum class phrasing { message_alone, after_target, target_as_subject };
	phrasing phrased = phrasing::message_alone;
	std::string message;           /* what happened, without the target (never a secret) */
	std::string advice;            /* what to check or change; "" for nothing */
	long long retry_after_ms = -1; /* the earliest retry the peer asked for, if >= 0 */
	int exit_status = 0;           /* a command's, for the plug-in's status callback */
	/* of a failover list: where the next attempt goes ("" for the same
	 * target), and whether that one has not failed yet in this round */
	std::string next_target;
	bool next_untried = false;
	bool too_large = false; /* refused for its size: fewer rows may go */

	static delivery_result failed(std::string message, outcome kind = outcome::retry)
	{
		delivery_result r;
		r.kind = kind;
		r.message = std::move(message);
		return r;
	}
	// A failure said of the target: "target: message".
	static delivery_result failed_at(std::string target, std::string message,
					 outcome kind = outcome::retry)
	{
		delivery_result r = failed(std::move(message), kind);
		r.target = std::move(target);
		r.phrased = phrasing::after_target;
		return r;
	}
	delivery_result &with_advice(std::string text)
	{
		advice = std::move(text);
		return *this;
	}
	bool delivered() const { return kind == outcome::delivered; }
	// For the plug-in's status callback: 0 delivered, else the command's
	// exit status or 1.
	int plugin_status() const { return delivered() ? 0 : exit_status ? exit_status : 1; }
	// The message and the advice: for a line that names the target.
	std::string cause() const { return advice.empty() ? message : message + "; " + advice; }
	// The whole: the target, the message and the advice.
	std::string text() const
	{
		switch (phrased) {
		case phrasing::after_target: return target + ": " + cause();
		case phrasing::target_as_subject: return target + " " + cause();
		default: return cause();
		}
	}
};

using output_clock = std::chrono::steady_clock;

// What the host's loop waits for on behalf of an output: descriptors with
// the events wanted, and the time by which the output must be called again.
struct output_waits {
	std::vector<struct pollfd> *fds;
	output_clock::time_point *due;
	void want(int fd, short events) const { fds->push_back({fd, events, 0}); }
	void by(output_clock::time_point when) const { *due = std::min(*due, when); }
};

// An output is driven from the host's one loop: a delivery is begun, then
// moved on whenever what the output waits for has come, until its outcome
// can be taken. No call waits on a peer, so that a slow or silent one
// never delays another instance.
class output {
public:
	output() = default;
	output(const output &) = delete;
	output &operator=(const output &) = delete;
	virtual ~output() = default;
	// Begins the delivery of one batch, a JSON text ending in a newline,
	// with its key: the same for every attempt at the same batch, which a
	// collector can keep the latest body by. One at a time: the next is
	// begun only once the outcome of the last was taken.
	virtual void begin(const std::string &line, const std::string &key) = 0;
	// The outcome of the delivery begun last, once it ended (true); false
	// while it is under way.
	virtual bool take_result(delivery_result *result) = 0;
	// What the output waits for now: a delivery's descriptors and its
	// deadline, or between deliveries a connection kept open (its socket,
	// a keepalive's time). Asked before every wait of the loop.
	virtual void add_waits(const output_waits &) {}
	// After a wait in which one of its descriptors got what was waited
	// for, or its time came: the descriptors as add_waits gave them, with
	// what came (revents; all 0 when only the time came).
	virtual void advance(const struct pollfd * /*fds*/, size_t /*count*/) {}
	// The host stops: the delivery under way ends now, its outcome a
	// failure that take_result gives.
	virtual void abandon() {}
	// Takes what the output needs for the host's life (a file's lock);
	// why it cannot, when another process holds it.
	virtual std::string claim() { return {}; }
	// The target the next delivery goes to, as it may be shown, when the
	// output has several to choose from; "" when it has one.
	virtual std::string in_use() const { return {}; }
	// For --check --connect: reaches the peer and shows it the credentials,
	// sending no row; what was found ("connected ..."), and whether it works.
	// It may wait: it runs before the host's loop.
	virtual bool try_connect(std::string *found)
	{
		*found = "nothing to connect to";
		return true;
	}
	// The host's status (its heartbeat), published beside the batches on
	// the output's own connection, moved on by add_waits and advance as a
	// delivery is, never holding one up; false when the output has no
	// place for it (then it goes elsewhere, or nowhere). A failure is the
	// output's to say.
	virtual bool publish_status(const std::string & /*document*/) { return false; }
	// The host stops cleanly, no delivery under way: what the output says
	// at the end (MQTT: its "offline") is begun. While saying_goodbye, the
	// host's loop drives it on (add_waits, advance); it ends by itself
	// within a bound of its own.
	virtual void say_goodbye() {}
	virtual bool saying_goodbye() const { return false; }
};

// The outcome of the delivery under way once it ended, until it is taken:
// what every output's take_result gives.
class delivery_outcome {
public:
	void clear() { ended_ = false; }
	void set(delivery_result result)
	{
		result_ = std::move(result);
		ended_ = true;
	}
	bool take(delivery_result *result)
	{
		if (!ended_)
			return false;
		*result = std::move(result_);
		ended_ = false;
		return true;
	}

private:
	delivery_result result_;
	bool ended_ = false;
};

// An output whose delivery never waits on a peer (standard output, a
// regular file): begin delivers, and the outcome is there at once.
class immediate_output : public output {
public:
	void begin(const std::string &line, const std::string &key) override
	{
		outcome_.set(deliver(line, key));
	}
	bool take_result(delivery_result *result) override { return outcome_.take(result); }

protected:
	virtual delivery_result deliver(const std::string &line, const std::string &key) = 0;

private:
	delivery_outcome outcome_;
};

// Delivers one batch through an output and waits for its outcome, driving
// that output alone: for tools and tests, never in the host's loop. A stop
// signal abandons the delivery.
delivery_result deliver_now(output &out, const std::string &line, const std::string &key);

// Before outputs are advanced after a wait: the pipe that says a child may
// have ended (child_exit_fd) is drained when it was among fds and readable,
// so that a child ending after this is seen at the next wait. An output that
// runs a command waits on that pipe and looks for its child in advance.
void note_child_exits(const struct pollfd *fds, size_t count);

// The failure of a delivery ended by the host's stop.
delivery_result stopped_during_delivery();

// What making an output takes besides its target.
struct output_context {
	const setting_values &settings; /* its kind's fields among them */
	std::string instance_name;
	bool ndjson = false; /* the batches a row a line (--format ndjson), not an array */
};

// One row per kind of output.
struct output_kind {
	const char *flag;        /* command-line option, e.g. "--output-file" */
	const char *config_key;  /* key of an instance in a configuration file */
	const char *value_name;  /* the target's name in --help */
	const char *description; /* --help text, lines of at most 50 columns */
	std::unique_ptr<output> (*make)(const std::string &target, const output_context &);
	// Refuses a target that can never work (a bad URL); empty when it may.
	std::string (*check)(const std::string &target);
	// The target as it may be printed: no credentials.
	std::string (*show)(const std::string &target);
	// Its settings: rows of its own, rows it shares with other kinds (the
	// network time-outs); help_section says where --help lists them.
	flag_list settings;
	flag_list shared_settings;
	enum { with_host_flags, with_network_settings } help_section;
	// What --check finds that would stop the target working (a folder that
	// cannot take the file); empty when nothing does. NULL: nothing to check.
	std::string (*preflight)(const std::string &target, const setting_values &settings);
	// Refuses settings that can never work together (a certificate without
	// its key), at the start and by --check; empty when they may. NULL:
	// nothing to check.
	std::string (*check_settings)(const std::string &target, const setting_values &settings);
	// Where placeholders ({hostname}, ...) of its target go; none: the
	// target is taken as it is.
	identity_use target_identity;
	// What two instances of one host cannot both use (an MQTT client ID at
	// one broker), said as "the client ID 'x' at host:port"; "" for
	// nothing. NULL: nothing.
	std::string (*exclusive_use)(const std::string &target, const setting_values &settings);
	// Several targets may be given (the flag repeated, an array in a
	// file): each delivery goes to one, the next after a failure, the
	// first again after --failover-return.
	bool failover;
	// Whether a target is reached over TLS. NULL: never.
	bool (*tls)(const std::string &target);
	// The secret a target is sent ("a password"), "" for none: a failover
	// list of TLS and plain targets must send none to a plain one. NULL:
	// none.
	std::string (*secret_sent)(const std::string &target, const setting_values &settings);
	// Why a value of one of its rows, given on the command line, would show
	// a secret in process lists; "" when it would not. NULL: none would.
	std::string (*secret_on_command_line)(const ds_host::flag &f, const std::string &value);
};

// The kinds, in the order of --help.
struct output_kind_list {
	const output_kind *const *rows;
	size_t count;
	const output_kind *const *begin() const { return rows; }
	const output_kind *const *end() const { return rows + count; }
};
extern const output_kind_list output_kinds;

const output_kind *find_output_by_flag(const std::string &flag);
const output_kind *find_output_by_key(const std::string &key);

// Standard output, when no output is chosen.
std::unique_ptr<output> make_stdout_output();

// Between the targets of an output with several, in output_choice::target.
constexpr char target_separator = '\n';

// A chosen output: its kind (NULL for standard output) and target, or its
// targets, each after a target_separator.
struct output_choice {
	const output_kind *kind = nullptr;
	std::string target;
	std::vector<std::string> targets() const;
	// Each target as it may be printed, ", " between them.
	std::string show() const;
	std::unique_ptr<output> make(const output_context &context) const;
};

// A target given once more for a kind that takes several, added to *target;
// why it cannot be, or "". For one of the command line or a file.
std::string add_target(const output_kind &kind, std::string *target, const std::string &more);

// Why a target can never work, or "", for each of its targets.
std::string check_targets(const output_kind &kind, const std::string &target);

// Why an output's targets cannot go together with its settings: a failover
// list of TLS and plain targets that would send a secret in plain text
// when a TLS one fails; "" when they can.
std::string check_failover_secrets(const output_choice &output, const setting_values &settings);

// Why a value of an output's row may not be given on a command line (it
// would show a secret in process lists), or "".
std::string secret_on_command_line(const flag &f, const std::string &value);

// Writes all of text to fd; false on an error (errno tells) or when a stop
// signal came (errno EINTR).
bool write_all(int fd, const std::string &text);

// what + ": " + the text of an errno value
std::string error_text(const std::string &what, int error);

// Where an output's setting may be given: everywhere, each instance its own,
// a reload changing it.
constexpr unsigned output_setting = run_line | host_object | instance_object | reloadable;

// A setting that names a file the output reads (a CA, a certificate, a
// key): refused at the start unless it is a readable regular file.
std::string take_readable_file(setting_values &values, const flag &f, const std::string &path);

// The time-outs of the network outputs, rows each of them shares.
extern const flag_list network_rows;

} // namespace ds_host
