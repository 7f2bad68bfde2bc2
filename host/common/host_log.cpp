#include "host/common/host_log.h"

#include <dlfcn.h>
#include <stdarg.h>

#include <cstdio>
#include <cstring>

#include "host/config/host_config.h"
#include "platform/norv_logger.h"

namespace ds_host {

log_hooks &hooks()
{
	static log_hooks instance;
	return instance;
}

std::string printable(const char *text)
{
	std::string line = text;
	size_t end = line.find_last_not_of('\n') + 1; /* npos + 1: only newlines */
	return one_line(line.substr(0, end)) + line.substr(end);
}

void host_message(const char *format, ...)
{
	if (hooks().before_output)
		hooks().before_output();
	char text[4096];
	va_list args;
	va_start(args, format);
	std::vsnprintf(text, sizeof(text), format, args);
	va_end(args);
	std::fputs(printable(text).c_str(), stderr);
}

} // namespace ds_host

namespace {

using log_function = void (*)(int, const char *, ...);
using log_count_function = void (*)(norv_log_count *, int, int, const char *, ...);

/* The logging library's own function of that name, which ours pass on to. */
template <typename F>
F next_function(const char *name)
{
	return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

/* Notes a message; true when it is to be written. counted: it came through
 * _log_with_count. */
bool note(int level, const char *text, bool counted)
{
	ds_host::log_hooks &h = ds_host::hooks();
	if (h.note)
		h.note(level, text);
	if (h.silent || (!counted && h.shown && !h.shown(level, text)))
		return false;
	if (h.before_output)
		h.before_output();
	return true;
}

} // namespace

extern "C" {

void _log(int level, const char *format, ...)
{
	char text[2048];
	va_list args;
	va_start(args, format);
	vsnprintf(text, sizeof(text), format, args);
	va_end(args);
	if (!note(level, text, false))
		return;
	static log_function next = next_function<log_function>("_log");
	std::string line = ds_host::printable(text);
	if (next)
		next(level, "%s", line.c_str());
	else
		std::fputs(line.c_str(), stderr);
}

void _log_with_count(norv_log_count *count, int flag, int level, const char *format, ...)
{
	char text[2048];
	va_list args;
	va_start(args, format);
	vsnprintf(text, sizeof(text), format, args);
	va_end(args);
	bool reset = std::strcmp(text, "\n") == 0;
	if (!reset && !note(flag ? level : -1, text, true))
		return;
	static log_count_function next = next_function<log_count_function>("_log_with_count");
	std::string line = ds_host::printable(text);
	if (!next)
		std::fputs(reset ? "" : line.c_str(), stderr);
	else if (reset)
		next(count, flag, level, "\n"); /* the reset form, as the plug-in called it */
	else
		next(count, flag, level, "%s", line.c_str());
}
}
