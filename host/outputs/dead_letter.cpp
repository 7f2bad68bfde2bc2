#include "host/outputs/dead_letter.h"

#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include "host/common/batch_json.h"
#include "host/common/file_checks.h"
#include "host/common/owned_fd.h"
#include "host/outputs/output.h"

namespace ds_host {

namespace {

std::string instance_member(const std::string &instance)
{
	std::string member = "\"instance\":";
	append_json_string(member, instance);
	return member;
}

std::string not_a_regular_file(const std::string &path)
{
	return "'" + path + "' is not a regular file";
}

/* {"time":"YYYY-MM-DDTHH:MM:SSZ","instance":... : the member at 30 */
constexpr size_t instance_at = 30;

/* A whole record as set_aside writes it: its first members in place, and
 * all of it JSON (a line cut short by a crash is not). */
bool is_record(const char *text, size_t size)
{
	static const char time_member[] = "{\"time\":\"";
	static const char instance_start[] = ",\"instance\":\"";
	return size > instance_at + sizeof(instance_start) - 1 &&
	       std::memcmp(text, time_member, sizeof(time_member) - 1) == 0 &&
	       text[instance_at - 1] == '"' &&
	       std::memcmp(text + instance_at, instance_start, sizeof(instance_start) - 1) == 0 &&
	       nlohmann::json::accept(text, text + size);
}

} // namespace

std::string set_aside(const std::string &path, const std::string &instance, const std::string &key,
		      const std::string &reason, const std::string &batch_line)
{
	char when[32];
	std::time_t now = std::time(nullptr);
	struct tm utc {};
	gmtime_r(&now, &utc);
	std::strftime(when, sizeof(when), "%Y-%m-%dT%H:%M:%SZ", &utc);
	std::string line = "{\"time\":\"" + std::string(when) + "\"," + instance_member(instance) +
			   ",\"key\":";
	append_json_string(line, key);
	line += ",\"reason\":";
	append_json_string(line, reason);
	line += ",\"batch\":";
	bool newline = !batch_line.empty() && batch_line.back() == '\n';
	line.append(batch_line, 0, batch_line.size() - (newline ? 1 : 0));
	line += "}\n";
	/* the rows may be personal data: only the host's user reads them; a
	 * FIFO put at the path never holds the host in open() (opened for
	 * reading too, it is refused below, with a reader or without); read
	 * and write, to see how the file ends */
	const int flags = O_RDWR | O_APPEND | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
	owned_fd file(open(path.c_str(), flags));
	bool created = false;
	if (!file && errno == ENOENT) {
		file.reset(open(path.c_str(), flags | O_CREAT | O_EXCL, 0600));
		created = static_cast<bool>(file);
		if (!file && errno == EEXIST) /* made by another meanwhile */
			file.reset(open(path.c_str(), flags));
	}
	if (!file && errno == ENXIO)
		return not_a_regular_file(path);
	if (!file)
		return error_text("cannot open '" + path + "'", errno);
	struct stat st;
	if (fstat(file.get(), &st) != 0)
		return error_text("cannot examine '" + path + "'", errno);
	if (!S_ISREG(st.st_mode))
		return not_a_regular_file(path);
	/* hosts that share the file append in turn: the cut of a failed
	 * append then only ever takes its own bytes */
	if (flock(file.get(), LOCK_EX | LOCK_NB) != 0)
		return errno == EWOULDBLOCK
			       ? "'" + path + "' is being appended to by another process"
			       : error_text("cannot lock '" + path + "'", errno);
	if (fstat(file.get(), &st) != 0)
		return error_text("cannot examine '" + path + "'", errno);
	const off_t start = st.st_size;
	char last = '\n';
	if (start > 0 && pread(file.get(), &last, 1, start - 1) != 1)
		return error_text("cannot read '" + path + "'", errno);
	if (last != '\n')
		line.insert(0, "\n"); /* a torn line, not known to be ours: ended, never cut */
	auto cut_back = [&](const std::string &what) {
		int error = errno;
		(void)!ftruncate(file.get(), start);
		return error_text(what + " '" + path + "'", error);
	};
	if (!write_all(file.get(), line))
		return cut_back("cannot write");
	if (fsync(file.get()) != 0)
		return cut_back("cannot sync");
	if (created && !sync_directory(directory_of(path)))
		return cut_back("cannot sync the folder of");
	if (close(file.release()) != 0)
		return error_text("cannot write '" + path + "'", errno);
	return {};
}

set_aside_tally count_set_aside(const std::string &path, const std::string &instance)
{
	set_aside_tally tally;
	/* a regular file only: a FIFO at the path would hold the read until a writer came */
	owned_fd fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
	struct stat st;
	if (!fd || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
		return tally;
	std::unique_ptr<FILE, int (*)(FILE *)> in(fdopen(fd.get(), "r"), fclose);
	if (!in)
		return tally;
	fd.release(); /* the stream's now */
	std::string member = "," + instance_member(instance) + ",";
	char *text = nullptr;
	size_t room = 0;
	for (ssize_t n; (n = getline(&text, &room, in.get())) >= 0;) {
		size_t size = static_cast<size_t>(n);
		if (size > 0 && text[size - 1] == '\n')
			size--;
		if (!is_record(text, size))
			tally.torn++;
		else if (size >= instance_at + member.size() &&
			 std::memcmp(text + instance_at, member.data(), member.size()) == 0)
			tally.batches++;
	}
	free(text);
	return tally;
}

std::string describe_set_aside(const set_aside_tally &tally, const std::string &path)
{
	std::string text = std::to_string(tally.batches) + " refused batch" +
			   (tally.batches == 1 ? "" : "es") + " in '" + path + "'";
	if (tally.torn > 0)
		text += ", " + std::to_string(tally.torn) + " torn line" +
			(tally.torn == 1 ? "" : "s");
	return text;
}

} // namespace ds_host
