/*
 * Appends refused batches to a file, one JSON object per line, and counts an instance's lines
 * there. Both sides build the instance member with the same function, and the count depends on the
 * exact order and width of the fields written before it.
 */
#include "host/outputs/dead_letter.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>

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
	// The batch is already JSON, so it goes in unquoted; its final newline would split the record
	// in two.
	bool newline = !batch_line.empty() && batch_line.back() == '\n';
	line.append(batch_line, 0, batch_line.size() - (newline ? 1 : 0));
	line += "}\n";
	/* the rows may be personal data: only the host's user reads them */
	owned_fd file(
		open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600));
	if (!file)
		return error_text("cannot open '" + path + "'", errno);
	if (!write_all(file.get(), line))
		return error_text("cannot write '" + path + "'", errno);
	// EINVAL means that the path cannot be synced at all, as with a pipe, and is no failure.
	if (fsync(file.get()) != 0 && errno != EINVAL)
		return error_text("cannot sync '" + path + "'", errno);
	// release gives up ownership, so the descriptor is closed once and an error of close is seen.
	if (close(file.release()) != 0)
		return error_text("cannot write '" + path + "'", errno);
	return {};
}

long set_aside_count(const std::string &path, const std::string &instance)
{
	std::ifstream in(path);
	// The opening takes 9 characters, the time 20 and its quote 1, so this comma is at 30.
	// Comparing only there ignores the same text inside a batch.
	std::string member = "," + instance_member(instance) + ",";
	long count = 0;
	/* {"time":"YYYY-MM-DDTHH:MM:SSZ","instance":... : the member at 30 */
	for (std::string line; std::getline(in, line);)
		if (line.compare(30, member.size(), member) == 0)
			count++;
	return count;
}

} // namespace ds_host
