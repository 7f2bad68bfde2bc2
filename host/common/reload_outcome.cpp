/*
 * Keeps a host's last reload outcome in a small text file, one "key value" pair to a line, and
 * reads it back. write_outcome and read_outcome share the key names and result_words, so a change
 * of format has to be made in both. Values are flattened to one line on writing, because the
 * reader splits the text at newlines. The process ID in the file names lets
 * remove_ended_hosts_outcomes tell which files have no process left.
 */
#include "host/common/reload_outcome.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sstream>

#include "host/common/owned_fd.h"

namespace ds_host {

namespace {

// In the order of reload_result: the writer indexes with the enum's value and the reader casts the
// index back, so a new result also needs the loop bound of 5 in read_outcome raised.
const char *const result_words[] = {"none", "reloaded", "incomplete", "refused", "nothing"};

/* A value on a line of its own: no newline in it. */
std::string flat(const std::string &text)
{
	std::string out = text;
	for (char &c : out)
		if (c == '\n' || c == '\r')
			c = ' ';
	return out;
}

} // namespace

std::string outcome_path(const std::string &directory, pid_t pid)
{
	return directory + "/.ds-host-" + std::to_string(pid) + ".reload";
}

std::string host_lock_path(const std::string &directory, pid_t pid)
{
	return directory + "/.ds-host-" + std::to_string(pid) + ".lock";
}

bool write_outcome(const std::string &directory, const reload_outcome &outcome)
{
	std::string text = "reloads " + std::to_string(outcome.reloads) + "\nstarted " +
			   std::to_string(outcome.started_ns) + "\nresult " +
			   result_words[static_cast<int>(outcome.result)] + "\nline " +
			   flat(outcome.line) + "\nconfig " + flat(outcome.config) + "\n";
	for (const std::string &name : outcome.instances)
		text += "instance " + flat(name) + "\n";
	std::string path = outcome_path(directory, getpid());
	std::string next = path + ".new";
	/* the lines may name paths: for the host's user, as its lock files */
	owned_fd fd(
		open(next.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
	if (!fd)
		return false;
	// A short write counts as a failure, so that a cut text is not renamed into place.
	bool written =
		write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
	fd = owned_fd();
	if (!written || rename(next.c_str(), path.c_str()) != 0) {
		unlink(next.c_str());
		return false;
	}
	return true;
}

void remove_ended_hosts_outcomes(const std::string &directory)
{
	DIR *listing = opendir(directory.c_str());
	if (!listing)
		return;
	while (struct dirent *entry = readdir(listing)) {
		const char *name = entry->d_name;
		static const char head[] = ".ds-host-";
		if (std::strncmp(name, head, sizeof(head) - 1) != 0)
			continue;
		char *end = nullptr;
		long pid = std::strtol(name + sizeof(head) - 1, &end, 10);
		// Signal 0 sends nothing and just tests for the process. Only ESRCH leads to removal:
		// EPERM means the process runs under another user.
		if (pid > 0 &&
		    (std::strcmp(end, ".reload") == 0 || std::strcmp(end, ".lock") == 0) &&
		    kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)
			unlink((directory + "/" + name).c_str());
	}
	closedir(listing);
}

bool read_outcome(const std::string &path, reload_outcome *outcome)
{
	// O_NONBLOCK keeps the open from hanging on a FIFO, which the check of the open descriptor
	// then turns away.
	owned_fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
	struct stat st;
	if (!fd || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > (1 << 20))
		return false;
	std::string text(static_cast<size_t>(st.st_size), '\0');
	if (read(fd.get(), &text[0], text.size()) != static_cast<ssize_t>(text.size()))
		return false;
	*outcome = reload_outcome();
	std::istringstream lines(text);
	std::string line;
	bool found = false;
	while (std::getline(lines, line)) {
		// Only the first space splits: "line a b" gives the key "line" and the value "a b".
		size_t space = line.find(' ');
		std::string key = line.substr(0, space);
		std::string value = space == std::string::npos ? "" : line.substr(space + 1);
		if (key == "reloads") {
			outcome->reloads = std::strtoull(value.c_str(), nullptr, 10);
			found = true;
		} else if (key == "started") {
			outcome->started_ns = std::strtoll(value.c_str(), nullptr, 10);
		} else if (key == "result") {
			for (int i = 0; i < 5; i++)
				if (value == result_words[i])
					outcome->result = static_cast<reload_result>(i);
		} else if (key == "line") {
			outcome->line = value;
		} else if (key == "config") {
			outcome->config = value;
		} else if (key == "instance") {
			outcome->instances.push_back(value);
		}
	}
	// Without a "reloads" line, as in an empty file, the text is not taken for an outcome.
	return found;
}

std::string absolute_path(const std::string &path)
{
	char resolved[PATH_MAX];
	if (realpath(path.c_str(), resolved))
		return resolved;
	if (!path.empty() && path[0] == '/')
		return path;
	char cwd[PATH_MAX];
	return getcwd(cwd, sizeof(cwd)) ? std::string(cwd) + "/" + path : path;
}

int64_t monotonic_ns()
{
	struct timespec now;
	clock_gettime(CLOCK_MONOTONIC, &now);
	// Seconds are widened to 64 bits before multiplying; 2 s and 5 ns give 2000000005.
	return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

} // namespace ds_host
