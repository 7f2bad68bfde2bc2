/* Date fields: a time stamp added to a blob document as a local date text. */
#ifndef DATE_FIELD_H
#define DATE_FIELD_H

#include <stddef.h>
#include <stdint.h>

#include "platform/ds_export.h"

struct blob_buf;

/* Room for a date text with its NUL: a longer one gives "N/A". */
constexpr size_t date_text_size = 64;

extern "C" {

/*
 * ds_blobmsg_add_formatted_date: adds a STRING field `name` holding `time`
 * (seconds since the epoch) in local time through the strftime `format`,
 * at the buffer's current nesting level. A text that is empty or needs more
 * than 63 characters gives "N/A".
 */
DS_EXPORT void ds_blobmsg_add_formatted_date(struct blob_buf *buf, int64_t time, const char *name,
					     const char *format);

/* The day form, "%d/%m/%Y %H:%M:%S". */
DS_EXPORT void ds_blobmsg_add_date(struct blob_buf *buf, int64_t time, const char *name);

/* The ISO 8601 form, "%Y-%m-%dT%H:%M:%S%z". */
DS_EXPORT void ds_blobmsg_add_iso_8601_date(struct blob_buf *buf, int64_t time, const char *name);
}

#endif
