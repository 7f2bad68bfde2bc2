#include "host/common/host_log.h"

#include <dlfcn.h>
#include <stdarg.h>
#include <sys/stat.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/common/log_threshold.h"
#include "host/common/syslog_socket.h"
#include "host/common/text.h"
#include "platform/norv_logger.h"

namespace ds_host {

log_hooks &hooks()
{
	static log_hooks instance;
	return instance;
}

namespace {

bool to_syslog = false;
bool stamped = false;

int syslog_priority(int level)
{
	switch (level) {
	case NORV_LOG_TRACE: return LOG_DEBUG;
	case NORV_LOG_NOTICE: return LOG_NOTICE;
	case 2: return LOG_INFO;
	case 3: return LOG_WARNING;
	default: return level > NORV_LOG_ERROR ? LOG_CRIT : LOG_ERR;
	}
}

/* Standard error is the journal's when JOURNAL_STREAM names its device and inode. */
bool standard_error_is_journal()
{
	const char *stream = getenv("JOURNAL_STREAM");
	struct stat st;
	unsigned long long device = 0, inode = 0;
	return stream && std::sscanf(stream, "%llu:%llu", &device, &inode) == 2 &&
	       fstat(2, &st) == 0 && static_cast<unsigned long long>(st.st_dev) == device &&
	       static_cast<unsigned long long>(st.st_ino) == inode;
}

} // namespace

void log_to_syslog()
{
	to_syslog = true;
	stamped = !standard_error_is_journal(); /* for the lines syslog cannot take */
}

void stamp_log_lines() { stamped = !standard_error_is_journal(); }

/* Before a line on standard error: its time, ISO 8601 with the offset. */
void write_stamp()
{
	if (!stamped)
		return;
	time_t now = time(nullptr);
	struct tm local;
	char text[40];
	if (localtime_r(&now, &local) &&
	    strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%S%z ", &local))
		std::fputs(text, stderr);
}

/* The whole text of a format, however long: a line is never cut unseen. */
std::string formatted(const char *format, va_list args)
{
	va_list again;
	va_copy(again, args);
	int length = std::vsnprintf(nullptr, 0, format, args);
	std::string text(length > 0 ? static_cast<size_t>(length) : 0, '\0');
	if (length > 0)
		std::vsnprintf(&text[0], text.size() + 1, format, again);
	va_end(again);
	return text;
}

/* A line to syslog, without its newline. A daemon that is not there gets
 * the lines on standard error instead, said once; one that does not read
 * gets none, counted and said once it reads again. Never a wait for it. */
void write_syslog(int priority, const std::string &line)
{
	static syslog_socket daemon;
	static bool unreachable_said = false, dropping_said = false;
	std::string text = line;
	while (!text.empty() && text.back() == '\n')
		text.pop_back();
	std::string why;
	syslog_socket::outcome sent = daemon.send(priority, text, &why);
	if (sent == syslog_socket::unreachable) {
		if (!unreachable_said) {
			write_stamp();
			std::fprintf(stderr,
				     "ds-host: syslog cannot be reached at /dev/log (%s): logging "
				     "to standard error until it can\n",
				     why.c_str());
			unreachable_said = true;
		}
		write_stamp();
		std::fprintf(stderr, "%s\n", text.c_str());
		return;
	}
	if (sent == syslog_socket::dropped) {
		if (!dropping_said) {
			write_stamp();
			std::fputs("ds-host: syslog does not take lines (its daemon does not read "
				   "them): they are dropped and counted until it does\n",
				   stderr);
			dropping_said = true;
		}
		return;
	}
	if (unreachable_said) {
		unreachable_said = false;
		daemon.send(
			LOG_NOTICE,
			"ds-host: syslog reached again; the lines before went to standard error");
	}
	if (size_t dropped = daemon.take_dropped()) {
		dropping_said = false;
		daemon.send(LOG_WARNING, "ds-host: syslog did not take " + std::to_string(dropped) +
						 " lines while its daemon did not read them");
	}
}

std::string printable(const char *text)
{
	std::string line = text;
	size_t end = line.find_last_not_of('\n') + 1; /* npos + 1: only newlines */
	return one_line(line.substr(0, end)) + line.substr(end);
}

namespace {

__attribute__((format(printf, 2, 0))) void write_host_line(int priority, const char *format,
							   va_list args)
{
	if (hooks().before_output)
		hooks().before_output();
	std::string whole = formatted(format, args);
	const char *text = whole.c_str();
	if (to_syslog) {
		write_syslog(priority, printable(text));
		return;
	}
	write_stamp();
	std::fputs(printable(text).c_str(), stderr);
}

} // namespace

void host_message(const char *format, ...)
{
	va_list args;
	va_start(args, format);
	write_host_line(LOG_NOTICE, format, args);
	va_end(args);
}

void host_failure(const char *format, ...)
{
	va_list args;
	va_start(args, format);
	write_host_line(LOG_ERR, format, args);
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

/* A message of a level through the logging library, or to syslog; the
 * threshold is the library's in both. */
void write_line(int level, const std::string &line)
{
	if (ds_host::to_syslog) {
		if (level >= ds_host::log_threshold())
			ds_host::write_syslog(ds_host::syslog_priority(level), line);
		return;
	}
	static log_function next = next_function<log_function>("_log");
	if (level >= ds_host::log_threshold())
		ds_host::write_stamp();
	if (next)
		next(level, "%s", line.c_str());
	else
		std::fputs(line.c_str(), stderr);
}

} // namespace

extern "C" {

void _log(int level, const char *format, ...)
{
	va_list args;
	va_start(args, format);
	std::string whole = ds_host::formatted(format, args);
	va_end(args);
	const char *text = whole.c_str();
	if (!note(level, text, false))
		return;
	write_line(level, ds_host::printable(text));
}

void _log_with_count(norv_log_count *count, int flag, int level, const char *format, ...)
{
	va_list args;
	va_start(args, format);
	std::string whole = ds_host::formatted(format, args);
	va_end(args);
	const char *text = whole.c_str();
	bool reset = std::strcmp(text, "\n") == 0;
	if (!reset && !note(flag ? level : -1, text, true))
		return;
	static log_count_function next = next_function<log_count_function>("_log_with_count");
	std::string line = ds_host::printable(text);
	if (!count || !next) {
		if (!reset)
			write_line(level, line);
		return;
	}
	if (flag) { /* the library writes the first of a run and counts the others */
		bool first = count->repeats == 0;
		if (first && (ds_host::to_syslog || level >= ds_host::log_threshold())) {
			if (ds_host::to_syslog)
				ds_host::write_syslog(ds_host::syslog_priority(level), line);
			else
				ds_host::write_stamp();
		}
		if (ds_host::to_syslog) {
			if (count->repeats < UINT32_MAX)
				count->repeats++;
			return;
		}
		next(count, flag, level, "%s", line.c_str());
		return;
	}
	/* the end of a run: how many were not written, then the text itself */
	if (count->repeats > 1) {
		if (ds_host::to_syslog)
			ds_host::write_syslog(LOG_ERR,
					      "last message repeated " +
						      ds_host::counted(count->repeats - 1,
								       "more time", "more times"));
		else if (NORV_LOG_ERROR >= ds_host::log_threshold())
			ds_host::write_stamp();
	}
	if (ds_host::to_syslog)
		count->repeats = 0;
	else
		next(count, 0, level, "\n"); /* the reset form: the library's count ends */
	if (!reset)
		write_line(level, line);
}
}
