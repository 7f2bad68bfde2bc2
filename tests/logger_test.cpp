/* Our logging library: levels, threshold, repeat suppression. */
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "platform/norv_logger.h"

namespace {

/* Captures what the library writes to standard error during fn. */
template <typename F>
std::string stderr_of(F fn)
{
	// Text already buffered must go to the real standard error before descriptor 2 is redirected.
	fflush(stderr);
	// Keeps a second descriptor on the original target, which is needed to put it back after the
	// capture.
	int saved = dup(2);
	FILE *capture = tmpfile();
	dup2(fileno(capture), 2);
	fn();
	// Without this flush, captured text still in the buffer would go to the restored descriptor.
	fflush(stderr);
	dup2(saved, 2);
	close(saved);
	std::string out;
	rewind(capture);
	// An int keeps EOF apart from a byte of value 255.
	for (int c; (c = fgetc(capture)) != EOF;)
		out += static_cast<char>(c);
	fclose(capture);
	return out;
}

/* The default (no NORV_LOG_LEVEL) hides level 0. */
TEST(Logger, LevelsAndDefaultThreshold)
{
	// A threshold set in the caller's environment would change what is shown.
	unsetenv("NORV_LOG_LEVEL");
	std::string out = stderr_of([] {
		_log(0, "hidden trace %d\n", 1);
		_log(1, "Cache file '%s' does not exist. Creating.\n", "/x");
		_log(4, "Failed to open database %s\n", "/db");
	});
	EXPECT_EQ(out, "notice: Cache file '/x' does not exist. Creating.\n"
		       "error: Failed to open database /db\n");
}

TEST(Logger, ThresholdFromTheEnvironment)
{
	struct {
		const char *setting;
		std::string shown;
	} cases[] = {
		{"0", "trace: t\nnotice: n\nerror: e\n"},
		{"4", "error: e\n"},
		{"5", ""},
		{"loud", "notice: n\nerror: e\n"}, /* not a number: the default */
	};
	// The threshold is the lowest level shown, so 4 still prints errors and 5 silences them too.
	for (const auto &c : cases) {
		setenv("NORV_LOG_LEVEL", c.setting, 1);
		std::string out = stderr_of([] {
			_log(0, "t\n");
			_log(1, "n\n");
			_log(4, "e\n");
		});
		EXPECT_EQ(out, c.shown) << c.setting;
	}
	unsetenv("NORV_LOG_LEVEL");
}

TEST(Logger, RepeatsCountedAndReported)
{
	norv_log_count count{};
	std::string out = stderr_of([&] {
		// Four equal failures print once and leave three uncounted in the output. The first reset
		// reports those three, and the second finds nothing to report.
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
	// The reset cleared the count, so the failure after it is number one again.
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
