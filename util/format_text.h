/*
 * asprintf for the formats of this project's tables (no literal at the
 * call, so the compiler cannot check them there): the text for free(), or
 * NULL when asprintf fails, whose output is then undefined.
 */
#ifndef FORMAT_TEXT_H
#define FORMAT_TEXT_H

#include <stdio.h>

template <typename... Args>
char *format_text(const char *format, Args... args)
{
	char *text = nullptr;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
	int length = asprintf(&text, format, args...);
#pragma GCC diagnostic pop
	return length < 0 ? nullptr : text;
}

#endif
