// The logging library's threshold, the one place its levels are read: their
// words in its order (debug 0, notice 1, info 2, warning 3, error 4); the
// threshold set through NORV_LOG_LEVEL, which it reads on every message,
// and read as it reads it.
#pragma once

#include <string>

namespace ds_host {

// The words of the levels, the level's place, NULL after the last.
extern const char *const log_level_words[];

// The level of a word; -1 for another word.
int log_level_of(const std::string &word);

void set_log_threshold(int level);

// The threshold in force: NORV_LOG_LEVEL, default 1 (notice), a value that
// is no number ignored.
int log_threshold();

} // namespace ds_host
