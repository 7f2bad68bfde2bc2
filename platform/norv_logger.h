/*
 * Logging library interface.
 *
 * Every diagnostic of the plug-in goes through these two calls. The library
 * formats each message before it returns, so text arguments need to stay
 * valid only during the call.
 */
#ifndef NORV_LOGGER_H
#define NORV_LOGGER_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Levels the plug-in passes. */
enum {
	NORV_LOG_RESET = -1, /* the reset form of _log_with_count only */
	NORV_LOG_TRACE = 0,  /* delivery status traces */
	NORV_LOG_NOTICE = 1, /* an ID cache file is created or reset */
	NORV_LOG_ERROR = 4,  /* every failure */
};

/*
 * Repeat counter of one instance: owned by the host's instance record,
 * read and written only by _log_with_count. Zero-filled means "no run".
 */
typedef struct norv_log_count {
	uint32_t repeats; /* messages seen in the current run, the first included */
} norv_log_count;

/*
 * _log: writes one message.
 * level:  one of the levels above (or any int; the library filters).
 * format: printf format ending in a newline; its arguments follow.
 */
void _log(int level, const char *format, ...) __attribute__((format(printf, 2, 3)));

/*
 * _log_with_count: a message through a repeat counter.
 * count: the instance's counter; NULL makes the call a plain _log.
 * flag:  1 logs the first message of a run and counts later ones silently;
 *        0 ends the run, reporting how many repeats were suppressed, if any
 *        (the format is then not printed when it is the bare newline).
 */
void _log_with_count(norv_log_count *count, int flag, int level, const char *format, ...)
	__attribute__((format(printf, 4, 5)));

#ifdef __cplusplus
}
#endif

#endif
