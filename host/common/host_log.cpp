#include "host/common/host_log.h"

#include <dlfcn.h>
#include <stdarg.h>

#include <cstdio>
#include <cstring>

#include "platform/norv_logger.h"

namespace ds_host {

log_hooks &hooks()
{
	static log_hooks instance;
	return instance;
}

void host_message(const char *format, ...)
{
	if (hooks().before_output)
		hooks().before_output();
	va_list args;
	va_start(args, format);
	std::vfprintf(stderr, format, args);
	va_end(args);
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

/* Notes a message; true when it is to be written. */
bool note(int level, const char *text)
{
	ds_host::log_hooks &h = ds_host::hooks();
	if (h.note)
		h.note(level, text);
	if (h.silent)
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
	if (!note(level, text))
		return;
	static log_function next = next_function<log_function>("_log");
	if (next)
		next(level, "%s", text);
	else
		std::fputs(text, stderr);
}

void _log_with_count(norv_log_count *count, int flag, int level, const char *format, ...)
{
	char text[2048];
	va_list args;
	va_start(args, format);
	vsnprintf(text, sizeof(text), format, args);
	va_end(args);
	bool reset = std::strcmp(text, "\n") == 0;
	if (!reset && !note(flag ? level : -1, text))
		return;
	static log_count_function next = next_function<log_count_function>("_log_with_count");
	if (!next)
		std::fputs(reset ? "" : text, stderr);
	else if (reset)
		next(count, flag, level, "\n"); /* the reset form, as the plug-in called it */
	else
		next(count, flag, level, "%s", text);
}
}
