#include "host/outputs/output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "host/common/signals.h"

namespace ds_host {

std::string error_text(const std::string &what, int error)
{
	return what + ": " + std::strerror(error);
}

bool write_all(int fd, const std::string &text)
{
	size_t done = 0;
	while (done < text.size()) {
		if (stop_requested) { /* a write that blocks ends with the signal */
			errno = EINTR;
			return false;
		}
		ssize_t n = write(fd, text.data() + done, text.size() - done);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			return false;
		done += static_cast<size_t>(n);
	}
	return true;
}

// The kinds' rows, each in its output's file.
extern const output_kind file_output_kind, exec_output_kind, http_output_kind, mqtt_output_kind;

namespace {

const output_kind *const kinds[] = {&file_output_kind, &exec_output_kind, &http_output_kind,
				    &mqtt_output_kind};

} // namespace

const output_kind_list output_kinds = {kinds, sizeof(kinds) / sizeof(kinds[0])};

namespace {

const flag network_rows[] = {
	{"--connect-timeout", nullptr, "MS", "10000", flag_kind::number, 1, 3600000, "milliseconds",
	 nullptr, "to reach the peer (default: {default})", 2, output_setting},
	{"--delivery-timeout", nullptr, "MS", "30000", flag_kind::number, 1, 3600000,
	 "milliseconds", nullptr,
	 "a whole delivery, the peer's answer or\n"
	 "acknowledgement included (default: {default})",
	 1, output_setting},
};
static_assert(sizeof(network_rows) / sizeof(network_rows[0]) == delivery_timeout + 1);

} // namespace

const flag_list network_settings = list_of(network_rows);

std::string take_readable_file(setting_values &values, const flag &f, const std::string &path)
{
	int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
	struct stat st;
	std::string why = fd < 0                                        ? std::strerror(errno)
			  : fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ? "not a regular file"
									: "";
	if (fd >= 0)
		close(fd);
	if (!why.empty())
		return std::string(f.name) + ": cannot read '" + path + "': " + why;
	values.set(f, path);
	return {};
}

const output_kind *find_output_by_flag(const std::string &flag)
{
	for (const output_kind *kind : output_kinds)
		if (flag == kind->flag)
			return kind;
	return nullptr;
}

const output_kind *find_output_by_key(const std::string &key)
{
	for (const output_kind *kind : output_kinds)
		if (key == kind->config_key)
			return kind;
	return nullptr;
}

} // namespace ds_host
