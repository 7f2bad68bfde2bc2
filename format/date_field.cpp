/* Date fields. Times are 64-bit in every build, also past 2038. */
#include "format/date_field.h"

#include <string.h>
#include <time.h>

#include "platform/blob_api.h"

static_assert(sizeof(time_t) == 8, "time values must be 64-bit (build with _TIME_BITS=64)");

namespace {

const char fallback_text[] = "N/A";

} // namespace

extern "C" void ds_blobmsg_add_formatted_date(blob_buf *buf, int64_t time, const char *name,
					      const char *format)
{
	char text[date_text_size] = {};
	struct tm broken_down;
	memset(&broken_down, 0, sizeof(broken_down));
	time_t value = static_cast<time_t>(time);
	localtime_r(&value, &broken_down);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
	size_t length = strftime(text, sizeof(text), format, &broken_down);
#pragma GCC diagnostic pop
	if (length == 0)
		blobmsg_add_field(buf, BLOBMSG_TYPE_STRING, name, fallback_text,
				  sizeof(fallback_text));
	else
		blobmsg_add_field(buf, BLOBMSG_TYPE_STRING, name, text,
				  static_cast<unsigned int>(length + 1));
}

extern "C" void ds_blobmsg_add_date(blob_buf *buf, int64_t time, const char *name)
{
	ds_blobmsg_add_formatted_date(buf, time, name, "%d/%m/%Y %H:%M:%S");
}

extern "C" void ds_blobmsg_add_iso_8601_date(blob_buf *buf, int64_t time, const char *name)
{
	ds_blobmsg_add_formatted_date(buf, time, name, "%Y-%m-%dT%H:%M:%S%z");
}
