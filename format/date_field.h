/* Date fields: a time stamp added to a blob document as a local date text. */
#ifndef DATE_FIELD_H
#define DATE_FIELD_H

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include "platform/ds_export.h"

struct blob_buf;

/* Room for a date text with its NUL: a longer one gives "N/A". */
constexpr size_t date_text_size = 64;

/* The "date" and "date_iso_8601" texts of a row, as ds_blobmsg_add_date and
 * ds_blobmsg_add_iso_8601_date make them, from one local time; a row with
 * the time of the one before reuses them. Rows of a batch lie close in
 * time: the local time of one, and that of an hour later, which agree when
 * the offset from UTC holds between them, give every row in that hour by
 * adding seconds (no zone changes its offset twice within an hour). */
struct row_dates {
	char day[date_text_size];
	char iso_8601[date_text_size];
	size_t day_length = 0; /* 0: the text is empty or too long */
	size_t iso_8601_length = 0;
	int64_t for_time = 0;
	bool valid = false;

	void set(int64_t time);
	/* Adds both fields at the buffer's current nesting level. */
	void add(struct blob_buf *buf) const;

	/* The hour in which times are local_base plus their distance from base. */
	static constexpr int64_t span_seconds = 3600;
	struct tm local_base {};
	int64_t base = 0;
	bool has_span = false;
	/* the time of the texts, and whether their digits were written directly */
	struct tm shown {};
	bool shown_direct = false;
};

/* The text of a strftime format for a time in local time, into text
 * (date_text_size bytes); its length, 0 when empty or too long. direct:
 * the two forms above get their digits written without strftime. */
size_t format_date_text(char *text, int64_t time, const char *format, bool direct);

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
