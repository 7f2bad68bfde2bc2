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
#include <vector>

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
	owned_fd file;
	bool created = false;
	struct stat st;
	/* a record sent again is taken out by a file renamed over this one:
	 * one opened before that rename is opened again */
	for (int opened = 0;; opened++) {
		file.reset(open(path.c_str(), flags));
		created = false;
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
		struct stat now_at_path;
		if (fstat(file.get(), &st) != 0)
			return error_text("cannot examine '" + path + "'", errno);
		if (stat(path.c_str(), &now_at_path) == 0 && now_at_path.st_dev == st.st_dev &&
		    now_at_path.st_ino == st.st_ino)
			break;
		if (opened == 10)
			return "'" + path + "' is being replaced by another process";
	}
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

namespace {

std::string json_text(const std::string &text)
{
	std::string out;
	append_json_string(out, text);
	return out;
}

/* A record of the instance's, taken apart; false when it is none. The
 * batch as it was written (the members of its rows in their order, their
 * numbers as they were), found behind the members before it as set_aside
 * writes them. */
bool take_apart(const std::string &line, const std::string &instance, set_aside_record *record)
{
	nlohmann::json parsed = nlohmann::json::parse(line, nullptr, false);
	if (parsed.is_discarded() || !parsed.is_object())
		return false;
	auto text = [&](const char *member, std::string *out) {
		auto it = parsed.find(member);
		if (it == parsed.end() || !it->is_string())
			return false;
		*out = it->get<std::string>();
		return true;
	};
	std::string name;
	if (!text("time", &record->time) || !text("instance", &name) || name != instance ||
	    !text("key", &record->key) || !text("reason", &record->reason) ||
	    !parsed.contains("batch"))
		return false;
	const nlohmann::json &batch = parsed["batch"];
	std::string before = "{\"time\":" + json_text(record->time) + "," +
			     instance_member(instance) + ",\"key\":" + json_text(record->key) +
			     ",\"reason\":" + json_text(record->reason) + ",\"batch\":";
	if (line.size() > before.size() && line.compare(0, before.size(), before) == 0 &&
	    line.back() == '}')
		record->batch = line.substr(before.size(), line.size() - before.size() - 1);
	else /* not written by set_aside: its members in their order, at least */
		record->batch = nlohmann::ordered_json::parse(line)["batch"].dump();
	record->batch += "\n";
	record->rows = batch.is_array() ? batch.size() : 1;
	record->line = line;
	return true;
}

} // namespace

bool read_set_aside(const std::string &path, const std::string &instance,
		    std::vector<set_aside_record> *records, std::string *error)
{
	records->clear();
	owned_fd fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
	if (!fd && errno == ENOENT)
		return true;
	struct stat st;
	if (!fd || fstat(fd.get(), &st) != 0) {
		*error = error_text("cannot read '" + path + "'", errno);
		return false;
	}
	if (!S_ISREG(st.st_mode)) {
		*error = not_a_regular_file(path);
		return false;
	}
	std::unique_ptr<FILE, int (*)(FILE *)> in(fdopen(fd.get(), "r"), fclose);
	if (!in) {
		*error = error_text("cannot read '" + path + "'", errno);
		return false;
	}
	fd.release(); /* the stream's now */
	char *text = nullptr;
	size_t room = 0;
	for (ssize_t n; (n = getline(&text, &room, in.get())) >= 0;) {
		size_t size = static_cast<size_t>(n);
		if (size == 0 || text[size - 1] != '\n')
			continue; /* a torn last line: no record */
		size--;
		set_aside_record record;
		if (is_record(text, size) && take_apart(std::string(text, size), instance, &record))
			records->push_back(std::move(record));
	}
	bool failed = ferror(in.get()) != 0;
	free(text);
	if (failed)
		*error = "cannot read '" + path + "'";
	return !failed;
}

std::string remove_set_aside(const std::string &path, const std::string &line)
{
	/* the file a link leads to is replaced, the link stays a link */
	char *resolved = realpath(path.c_str(), nullptr);
	if (!resolved)
		return errno == ENOENT ? "" : error_text("cannot find '" + path + "'", errno);
	const std::string real = resolved;
	free(resolved);
	const std::string folder = directory_of(real);
	const std::string temporary = folder + "/." + real.substr(real.rfind('/') + 1) + ".resend";
	owned_fd file;
	struct stat st;
	for (int opened = 0;; opened++) {
		file.reset(open(real.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
		if (!file)
			return errno == ENOENT ? ""
					       : error_text("cannot open '" + real + "'", errno);
		if (fstat(file.get(), &st) != 0)
			return error_text("cannot examine '" + real + "'", errno);
		if (!S_ISREG(st.st_mode))
			return not_a_regular_file(real);
		/* the appenders' lock: none appends while the rest is copied */
		if (flock(file.get(), LOCK_EX) != 0)
			return error_text("cannot lock '" + real + "'", errno);
		struct stat now_at_path;
		if (stat(real.c_str(), &now_at_path) == 0 && now_at_path.st_dev == st.st_dev &&
		    now_at_path.st_ino == st.st_ino)
			break;
		if (opened == 10)
			return "'" + real + "' is being replaced by another process";
	}
	std::string content;
	char buffer[65536];
	for (off_t at = 0;;) {
		ssize_t n = pread(file.get(), buffer, sizeof(buffer), at);
		if (n < 0)
			return error_text("cannot read '" + real + "'", errno);
		if (n == 0)
			break;
		content.append(buffer, static_cast<size_t>(n));
		at += n;
	}
	const std::string whole = line + "\n";
	size_t at = 0;
	for (;; at++) {
		at = content.find(whole, at);
		if (at == std::string::npos)
			return {}; /* taken out already */
		if (at == 0 || content[at - 1] == '\n')
			break;
	}
	content.erase(at, whole.size());
	unlink(temporary.c_str()); /* left by a kill before its rename */
	owned_fd copy(open(temporary.c_str(),
			   O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600));
	if (!copy)
		return error_text("cannot create '" + temporary + "'", errno);
	/* the file stays the host's: its owner and mode, also when root sends again */
	if (st.st_uid != geteuid() || st.st_gid != getegid())
		(void)!fchown(copy.get(), st.st_uid, st.st_gid);
	(void)!fchmod(copy.get(), st.st_mode & 07777);
	auto fail = [&](const std::string &what) {
		int error = errno;
		copy.reset();
		unlink(temporary.c_str());
		return error_text(what, error);
	};
	if (!write_all(copy.get(), content))
		return fail("cannot write '" + temporary + "'");
	if (fsync(copy.get()) != 0)
		return fail("cannot sync '" + temporary + "'");
	if (close(copy.release()) != 0)
		return fail("cannot write '" + temporary + "'");
	if (rename(temporary.c_str(), real.c_str()) != 0)
		return fail("cannot rename '" + temporary + "' over '" + real + "'");
	if (!sync_directory(folder))
		return error_text("cannot sync the folder of '" + real + "'", errno);
	return {};
}

} // namespace ds_host
