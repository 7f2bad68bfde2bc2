/*
 * Which counted failure an instance's repeat counter counts now. One counter
 * serves every failure the routine counts; when the failure changes, the
 * earlier one's count is closed first (the reset form), so that a new
 * failure is logged, never swallowed as a repeat of another, and a repeat
 * count names the message it counted. The private state has no room for
 * this: a small table beside it, one slot per instance, claimed at the
 * first counted failure and released at deinit.
 */
#ifndef COUNTED_FAILURE_H
#define COUNTED_FAILURE_H

#include "platform/ds_host.h"

/* Before a counted failure of this format is logged. */
void begin_counted_failure(ds_instance *instance, const char *format);

/* After the reset form ended the run of failures. */
void end_counted_failures(ds_instance *instance);

/* At deinit: the instance's slot is free again. */
void forget_counted_failures(ds_instance *instance);

/* A counted failure at level 4: its format names the failure. */
#define log_counted_failure(instance, format, ...)                                                 \
	do {                                                                                       \
		begin_counted_failure((instance), (format));                                       \
		_log_with_count(&(instance)->log_count, 1, NORV_LOG_ERROR, format, __VA_ARGS__);   \
	} while (0)

#endif
