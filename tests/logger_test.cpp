/* Our logging library: levels, threshold, repeat suppression. */
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "norv_logger.h"

namespace {

/* Captures what the library writes to standard error during fn. */
template <typename F>
std::string stderr_of(F fn)
{
	fflush(stderr);
	int saved = dup(2);
	FILE *capture = tmpfile();
	dup2(fileno(capture), 2);
	fn();
	fflush(stderr);
	dup2(saved, 2);
	close(saved);
	std::string out;
	rewind(capture);
	for (int c; (c = fgetc(capture)) != EOF;)
		out += static_cast<char>(c);
	fclose(capture);
	return out;
}

/* The threshold is read once; the default (no NORV_LOG_LEVEL) hides level 0. */
TEST(Logger, LevelsAndDefaultThreshold)
{
	unsetenv("NORV_LOG_LEVEL");
	std::string out = stderr_of([] {
		_log(0, "hidden trace %d\n", 1);
		_log(1, "Cache file '%s' does not exist. Creating.\n", "/x");
		_log(4, "Failed to open database %s\n", "/db");
	});
	EXPECT_EQ(out, "notice: Cache file '/x' does not exist. Creating.\n"
		       "error: Failed to open database /db\n");
}

TEST(Logger, RepeatsCountedAndReported)
{
	norv_log_count count{};
	std::string out = stderr_of([&] {
		for (int i = 0; i < 4; i++)
			_log_with_count(&count, 1, 4, "[%s] Error preparing statement: %s\n", "i1",
					"no such table");
		_log_with_count(&count, 0, -1, "\n");
		_log_with_count(&count, 0, -1, "\n");
		_log_with_count(&count, 1, 4, "again\n");
	});
	EXPECT_EQ(out, "error: [i1] Error preparing statement: no such table\n"
		       "error: last message repeated 3 more times\n"
		       "error: again\n");
	EXPECT_EQ(count.repeats, 1u);
}

TEST(Logger, SingleFailureNeedsNoRepeatNote)
{
	norv_log_count count{};
	std::string out = stderr_of([&] {
		_log_with_count(&count, 1, 4, "once\n");
		_log_with_count(&count, 0, -1, "\n");
	});
	EXPECT_EQ(out, "error: once\n");
	EXPECT_EQ(count.repeats, 0u);
}

} // namespace
