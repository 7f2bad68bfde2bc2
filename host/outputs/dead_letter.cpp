#include "host/outputs/dead_letter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include "host/common/batch_json.h"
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
	 * FIFO put at the path never holds the host in open() (ENXIO without
	 * a reader, refused with one) */
	owned_fd file(open(path.c_str(),
			   O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_CLOEXEC | O_NOCTTY,
			   0600));
	if (!file && errno == ENXIO)
		return not_a_regular_file(path);
	if (!file)
		return error_text("cannot open '" + path + "'", errno);
	struct stat st;
	if (fstat(file.get(), &st) != 0)
		return error_text("cannot examine '" + path + "'", errno);
	if (!S_ISREG(st.st_mode))
		return not_a_regular_file(path);
	if (!write_all(file.get(), line))
		return error_text("cannot write '" + path + "'", errno);
	if (fsync(file.get()) != 0 && errno != EINVAL)
		return error_text("cannot sync '" + path + "'", errno);
	if (close(file.release()) != 0)
		return error_text("cannot write '" + path + "'", errno);
	return {};
}

long set_aside_count(const std::string &path, const std::string &instance)
{
	/* a regular file only: a FIFO at the path would hold the read until a writer came */
	owned_fd fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
	struct stat st;
	if (!fd || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
		return 0;
	std::unique_ptr<FILE, int (*)(FILE *)> in(fdopen(fd.get(), "r"), fclose);
	if (!in)
		return 0;
	fd.release(); /* the stream's now */
	std::string member = "," + instance_member(instance) + ",";
	long count = 0;
	char *text = nullptr;
	size_t room = 0;
	/* {"time":"YYYY-MM-DDTHH:MM:SSZ","instance":... : the member at 30 */
	for (ssize_t n; (n = getline(&text, &room, in.get())) >= 0;)
		if (static_cast<size_t>(n) >= 30 + member.size() &&
		    std::memcmp(text + 30, member.data(), member.size()) == 0)
			count++;
	free(text);
	return count;
}

} // namespace ds_host
