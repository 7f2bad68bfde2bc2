/*
 * Logging library for development machines: one line per message on
 * standard error, prefixed with a level word, filtered by a threshold.
 *
 * NORV_LOG_LEVEL sets the lowest level shown (default 1: traces hidden).
 */
#include "platform/norv_logger.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Read on every message, so that a change of the environment takes effect;
 * messages are rare enough for that. A value that is not a number is ignored. */
static int log_threshold(void)
{
	const char *setting = getenv("NORV_LOG_LEVEL");
	if (!setting || !*setting)
		return 1;
	char *end = NULL;
	long value = strtol(setting, &end, 10);
	return *end ? 1 : (int)value;
}

static const char *level_word(int level)
{
	switch (level) {
	case 0: return "trace";
	case 1: return "notice";
	case 2: return "info";
	case 3: return "warning";
	case 4: return "error";
	default: return level > 4 ? "critical" : "debug";
	}
}

__attribute__((format(printf, 2, 0))) static void log_line(int level, const char *format,
							   va_list args)
{
	if (level < log_threshold())
		return;
	/* formatted in one piece so that concurrent writers do not interleave */
	char text[1024];
	int length = vsnprintf(text, sizeof(text), format, args);
	if (length < 0)
		return;
	if ((size_t)length >= sizeof(text))
		length = (int)sizeof(text) - 1;
	const char *newline = (length > 0 && text[length - 1] == '\n') ? "" : "\n";
	fprintf(stderr, "%s: %s%s", level_word(level), text, newline);
}

__attribute__((format(printf, 2, 3))) static void log_printf(int level, const char *format, ...)
{
	va_list args;
	va_start(args, format);
	log_line(level, format, args);
	va_end(args);
}

void _log(int level, const char *format, ...)
{
	va_list args;
	va_start(args, format);
	log_line(level, format, args);
	va_end(args);
}

void _log_with_count(norv_log_count *count, int flag, int level, const char *format, ...)
{
	va_list args;
	va_start(args, format);
	if (!count) {
		log_line(level, format, args);
	} else if (flag) {
		if (count->repeats == 0)
			log_line(level, format, args);
		if (count->repeats < UINT32_MAX)
			count->repeats++;
	} else {
		if (count->repeats > 1)
			log_printf(NORV_LOG_ERROR, "last message repeated %u more times\n",
				   count->repeats - 1);
		count->repeats = 0;
		if (strcmp(format, "\n") != 0)
			log_line(level, format, args);
	}
	va_end(args);
}
