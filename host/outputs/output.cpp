/*
 * Holds the registry of output kinds and the steps shared between them: finding a kind by flag or
 * key, splitting and checking its targets, and making the output. Several targets travel as one
 * string, joined by add_target and split again by targets(); with more than one, make wraps an
 * output for each in a failover output. deliver_now drives a single output through begin,
 * add_waits, advance and take_result outside the host's loop. It and write_all both watch
 * stop_requested, so that a signal ends them early.
 */
#include "host/outputs/output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "host/common/signals.h"
#include "host/outputs/failover_output.h"
#include "host/outputs/tls_group.h"

namespace ds_host {

std::string error_text(const std::string &what, int error)
{
	return what + ": " + std::strerror(error);
}

bool write_all(int fd, const std::string &text)
{
	size_t done = 0;
	while (done < text.size()) {
		// Asked before each write, as a write may take only part of the text. Setting errno lets
		// the caller tell a stop from a real error.
		if (stop_requested) { /* a write that blocks ends with the signal */
			errno = EINTR;
			return false;
		}
		ssize_t n = write(fd, text.data() + done, text.size() - done);
		// Another signal may have broken the write off, so the loop goes round, past the stop
		// check, and tries the same bytes again.
		if (n < 0 && errno == EINTR)
			continue;
		// A write of 0 bytes counts as a failure too; going on could loop without end.
		if (n <= 0)
			return false;
		done += static_cast<size_t>(n);
	}
	return true;
}

delivery_result stopped_during_delivery()
{
	return delivery_result::failed("stopped by a signal during delivery");
}

void note_child_exits(const struct pollfd *fds, size_t count)
{
	// One drain is enough even if several outputs put the same descriptor in the list, hence the
	// return at the first match.
	for (size_t i = 0; i < count; i++)
		if (fds[i].fd == child_exit_fd() && fds[i].revents) {
			drain_child_exits();
			return;
		}
}

delivery_result deliver_now(output &out, const std::string &line, const std::string &key)
{
	out.begin(line, key);
	delivery_result result;
	bool abandoned = false;
	// The result is asked for before the first wait, so an immediate_output is done without any
	// poll.
	while (!out.take_result(&result)) {
		// abandon is called once only; the continue then goes straight to take_result for the
		// failure it leaves.
		if (stop_requested && !abandoned) {
			out.abandon();
			abandoned = true;
			continue;
		}
		// Built anew on each pass, because what the output waits for changes as the delivery moves
		// on.
		std::vector<struct pollfd> fds;
		output_clock::time_point due = output_clock::time_point::max();
		out.add_waits({&fds, &due});
		// Rounded up: 0.4 ms left would otherwise become 0, and poll would spin until the time
		// came.
		long long left =
			std::chrono::ceil<std::chrono::milliseconds>(due - output_clock::now())
				.count();
		// No wait is longer than a second, so stop_requested is looked at again even when the
		// signal did not interrupt poll. With 2500 ms left it waits 1000 and comes round again; a
		// time already past gives 0.
		int timeout = due == output_clock::time_point::max()
				      ? 1000
				      : static_cast<int>(std::clamp<long long>(left, 0, 1000));
		if (poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR)
			return delivery_result::failed(error_text("cannot wait", errno));
		note_child_exits(fds.data(), fds.size());
		out.advance(fds.data(), fds.size());
	}
	return result;
}

// The kinds' rows, each in its output's file.
extern const output_kind file_output_kind, exec_output_kind, http_output_kind, mqtt_output_kind;

namespace {

// A new kind needs its name in the declaration above and its address here. Addresses of globals
// are constants, so this table is ready before any dynamic initialization runs.
const output_kind *const kinds[] = {&file_output_kind, &exec_output_kind, &http_output_kind,
				    &mqtt_output_kind};

} // namespace

const output_kind_list output_kinds = {kinds, sizeof(kinds) / sizeof(kinds[0])};

namespace {

const flag network_settings_rows[] = {
	{"--connect-timeout", nullptr, "MS", "10000",
	 field<&setting_values::network, &network_settings::connect_timeout_ms>(), 1, 3600000,
	 "milliseconds", nullptr, "to reach the peer (default: {default})", 2, output_setting},
	{"--delivery-timeout", nullptr, "MS", "30000",
	 field<&setting_values::network, &network_settings::delivery_timeout_ms>(), 1, 3600000,
	 "milliseconds", nullptr,
	 "a whole delivery, the peer's answer or\n"
	 "acknowledgement included (default: {default})",
	 1, output_setting},
	{"--failover-return", nullptr, "S", "300",
	 field<&setting_values::network, &network_settings::failover_return_s>(), 1, 86400,
	 "seconds", nullptr,
	 "with several URLs (the flag repeated): a failed\n"
	 "delivery sends the next attempt to the next URL, and\n"
	 "S seconds later the first is tried again (default: {default})",
	 0, output_setting | several_targets},
	{"--tls-min-version", nullptr, "V", "1.2",
	 choice<&setting_values::network, &network_settings::tls_min_version>(tls_version_words), 0,
	 0, nullptr, nullptr,
	 "the lowest TLS version an https:// or mqtts:// peer\n"
	 "may use: 1.2 (the default) or 1.3",
	 0, output_setting},
};

} // namespace

const flag_list network_rows = list_of(network_settings_rows);

std::string take_readable_file(setting_values &values, const flag &f, const std::string &path)
{
	// The file is really opened, which tests the permissions as a later read would. O_NONBLOCK
	// keeps a FIFO without a writer from blocking the open; fstat then turns it down as not
	// regular.
	int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
	struct stat st;
	// The error's text is copied before close can change errno, and fstat runs only on a
	// descriptor that opened.
	std::string why = fd < 0                                        ? std::strerror(errno)
			  : fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ? "not a regular file"
									: "";
	if (fd >= 0)
		close(fd);
	if (!why.empty())
		return std::string(f.name) + ": cannot read '" + path + "': " + why;
	// What is stored is the path, not the content.
	return f.field.store(values, f, path);
}

std::vector<std::string> output_choice::targets() const
{
	// Without a separator the whole string is the one target, and even an empty string gives one
	// empty entry, so the result is never an empty list. "a\nb" gives "a" and "b", in the order
	// given.
	std::vector<std::string> out;
	for (size_t at = 0;;) {
		size_t end = target.find(target_separator, at);
		out.push_back(target.substr(at, end == std::string::npos ? end : end - at));
		if (end == std::string::npos)
			return out;
		at = end + 1;
	}
}

std::string output_choice::show() const
{
	if (!kind)
		return "standard output";
	std::string shown;
	for (const std::string &one : targets())
		shown += (shown.empty() ? "" : ", ") + kind->show(one);
	return shown;
}

std::unique_ptr<output> output_choice::make(const output_context &context) const
{
	if (!kind)
		return make_stdout_output();
	std::vector<std::string> all = targets();
	// A single target gets its output directly, with no failover around it.
	if (all.size() == 1)
		return kind->make(target, context);
	std::vector<failover_target> outputs;
	for (const std::string &one : all)
		outputs.push_back({kind->make(one, context), kind->show(one)});
	return make_failover_output(
		std::move(outputs),
		std::chrono::seconds(context.settings.network.failover_return_s));
}

std::string add_target(const output_kind &kind, std::string *target, const std::string &more)
{
	if (!kind.failover)
		return std::string("takes one target: give ") + kind.flag + " once";
	// A line break inside a target would make targets() split it in two. The string must already
	// hold the first target, since the separator is put before the new one.
	if (more.find(target_separator) != std::string::npos)
		return "a target has no line break";
	*target += target_separator + more;
	return {};
}

std::string check_targets(const output_kind &kind, const std::string &target)
{
	// targets() returns its strings by value, so they outlive the temporary output_choice they
	// came from; a reference into it would dangle during the loop.
	for (const std::string &one : output_choice{&kind, target}.targets()) {
		std::string refused = kind.check(one);
		if (!refused.empty())
			return refused;
	}
	return {};
}

std::string check_failover_secrets(const output_choice &output, const setting_values &settings)
{
	const output_kind *kind = output.kind;
	if (!kind || !kind->tls || !kind->secret_sent)
		return {};
	std::vector<std::string> all = output.targets();
	if (std::none_of(all.begin(), all.end(), kind->tls))
		return {};
	for (const std::string &one : all) {
		if (kind->tls(one))
			continue;
		std::string secret = kind->secret_sent(one, settings);
		if (!secret.empty())
			return "the failover list mixes TLS and plain URLs and carries "
			       "credentials: " +
			       secret + " would go in plain text to " + kind->show(one) +
			       " when a TLS one fails (make every URL of the list TLS)";
	}
	return {};
}

std::string secret_on_command_line(const flag &f, const std::string &value)
{
	// The row is matched by its address, not its name, so f must be the very element of a kind's
	// settings table; a copy of it would find nothing and give "". Shared rows are not searched.
	for (const output_kind *kind : output_kinds)
		if (kind->secret_on_command_line)
			for (const flag &row : kind->settings)
				if (&row == &f)
					return kind->secret_on_command_line(f, value);
	return {};
}

const output_kind *find_output_by_flag(const std::string &flag)
{
	// Compares the text, since one side is a std::string. Null means that no kind has this flag,
	// and callers must test for it.
	for (const output_kind *kind : output_kinds)
		if (flag == kind->flag)
			return kind;
	return nullptr;
}

const output_kind *find_output_by_key(const std::string &key)
{
	// The same search over the configuration file's keys: "mqtt" finds the kind whose flag is
	// "--mqtt".
	for (const output_kind *kind : output_kinds)
		if (key == kind->config_key)
			return kind;
	return nullptr;
}

} // namespace ds_host
