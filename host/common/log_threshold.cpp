#include "host/common/log_threshold.h"

#include <cstdlib>

namespace ds_host {

/* read as the logging library reads it: on every message, default 1, a
 * value that is no number ignored */
int log_threshold()
{
	const char *setting = getenv("NORV_LOG_LEVEL");
	if (!setting || !*setting)
		return 1;
	char *end = nullptr;
	long value = std::strtol(setting, &end, 10);
	return *end ? 1 : static_cast<int>(value);
}

const char *const log_level_words[] = {"debug", "notice", "info", "warning", "error", nullptr};

int log_level_of(const std::string &word)
{
	for (int n = 0; log_level_words[n]; n++)
		if (word == log_level_words[n])
			return n;
	return -1;
}

void set_log_threshold(int level) { setenv("NORV_LOG_LEVEL", std::to_string(level).c_str(), 1); }

} // namespace ds_host
