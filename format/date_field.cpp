/*
 * Date fields. Times are 64-bit in every build, also past 2038.
 *
 * The two forms the plug-in writes for every row are made from one
 * localtime_r, their digits written directly where strftime would write
 * fixed-width numbers (years 1000 to 9999, UTC offsets under 24 hours);
 * everything else goes through strftime. Both ways give the same bytes.
 */
#include "format/date_field.h"

#include <string.h>
#include <time.h>

#include "platform/blob_api.h"

static_assert(sizeof(time_t) == 8, "time values must be 64-bit (build with _TIME_BITS=64)");

namespace {

const char day_format[] = "%d/%m/%Y %H:%M:%S";
const char iso_8601_format[] = "%Y-%m-%dT%H:%M:%S%z";
const char fallback_text[] = "N/A";

/* The local time of a value; false when the C library has none for it,
 * and the fields are then all zero, as strftime is then given them. */
bool local_time(int64_t time, struct tm *broken_down)
{
	memset(broken_down, 0, sizeof(*broken_down));
	time_t value = static_cast<time_t>(time);
	return localtime_r(&value, broken_down) != nullptr;
}

char *two_digits(char *at, int value)
{
	at[0] = static_cast<char>('0' + value / 10);
	at[1] = static_cast<char>('0' + value % 10);
	return at + 2;
}

char *four_digits(char *at, int value)
{
	return two_digits(two_digits(at, value / 100), value % 100);
}

/* Where strftime writes each number of these forms with a fixed width. */
bool fixed_width(const struct tm &tm)
{
	/* tm_year counts from 1900 and may be near INT_MAX: compared as it is */
	return tm.tm_year >= 1000 - 1900 && tm.tm_year <= 9999 - 1900 && tm.tm_mon >= 0 &&
	       tm.tm_mon <= 11 && tm.tm_mday >= 1 && tm.tm_mday <= 31 && tm.tm_hour >= 0 &&
	       tm.tm_hour <= 23 && tm.tm_min >= 0 && tm.tm_min <= 59 && tm.tm_sec >= 0 &&
	       tm.tm_sec <= 60;
}

/* "%d/%m/%Y %H:%M:%S" */
size_t write_day(char *text, const struct tm &tm)
{
	char *at = two_digits(text, tm.tm_mday);
	*at++ = '/';
	at = two_digits(at, tm.tm_mon + 1);
	*at++ = '/';
	at = four_digits(at, tm.tm_year + 1900);
	*at++ = ' ';
	at = two_digits(at, tm.tm_hour);
	*at++ = ':';
	at = two_digits(at, tm.tm_min);
	*at++ = ':';
	at = two_digits(at, tm.tm_sec);
	*at = '\0';
	return static_cast<size_t>(at - text);
}

/* "%Y-%m-%dT%H:%M:%S%z"; %z is the sign, then hours and minutes of the
 * offset, its seconds dropped */
size_t write_iso_8601(char *text, const struct tm &tm)
{
	long offset = tm.tm_gmtoff;
	char *at = four_digits(text, tm.tm_year + 1900);
	*at++ = '-';
	at = two_digits(at, tm.tm_mon + 1);
	*at++ = '-';
	at = two_digits(at, tm.tm_mday);
	*at++ = 'T';
	at = two_digits(at, tm.tm_hour);
	*at++ = ':';
	at = two_digits(at, tm.tm_min);
	*at++ = ':';
	at = two_digits(at, tm.tm_sec);
	*at++ = offset < 0 ? '-' : '+';
	long minutes = (offset < 0 ? -offset : offset) / 60;
	at = two_digits(at, static_cast<int>(minutes / 60));
	at = two_digits(at, static_cast<int>(minutes % 60));
	*at = '\0';
	return static_cast<size_t>(at - text);
}

bool iso_fixed_width(const struct tm &tm)
{
	return fixed_width(tm) && tm.tm_isdst >= 0 && tm.tm_gmtoff > -86400 && tm.tm_gmtoff < 86400;
}

size_t format_with_strftime(char *text, const char *format, const struct tm &tm)
{
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
	return strftime(text, date_text_size, format, &tm);
#pragma GCC diagnostic pop
}

/* The two forms, their digits written directly where that gives strftime's
 * bytes; 0 when the text is empty or too long. */
size_t day_text(char *text, const struct tm &tm, bool known)
{
	return known && fixed_width(tm) ? write_day(text, tm)
					: format_with_strftime(text, day_format, tm);
}

size_t iso_8601_text(char *text, const struct tm &tm, bool known)
{
	return known && iso_fixed_width(tm) ? write_iso_8601(text, tm)
					    : format_with_strftime(text, iso_8601_format, tm);
}

/* The text of a format for a broken-down time; 0 when it is empty or too long. */
size_t format_date(char *text, const char *format, const struct tm &tm, bool known)
{
	if (strcmp(format, day_format) == 0)
		return day_text(text, tm, known);
	if (strcmp(format, iso_8601_format) == 0)
		return iso_8601_text(text, tm, known);
	return format_with_strftime(text, format, tm);
}

void add_text(blob_buf *buf, const char *name, const char *text, size_t length)
{
	if (length == 0)
		blobmsg_add_field(buf, BLOBMSG_TYPE_STRING, name, fallback_text,
				  sizeof(fallback_text));
	else
		blobmsg_add_field(buf, BLOBMSG_TYPE_STRING, name, text,
				  static_cast<unsigned int>(length + 1));
}

} // namespace

namespace {

bool leap_year(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

/* The broken-down time `seconds` (0 to a day) after a fixed-width one whose
 * offset holds over them; the fields of the two forms only. */
void add_seconds(struct tm *tm, int seconds)
{
	static const int month_days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
	int of_day = tm->tm_hour * 3600 + tm->tm_min * 60 + tm->tm_sec + seconds;
	tm->tm_hour = of_day / 3600 % 24;
	tm->tm_min = of_day / 60 % 60;
	tm->tm_sec = of_day % 60;
	if (of_day < 86400)
		return;
	int year = tm->tm_year + 1900;
	int days = month_days[tm->tm_mon] + (tm->tm_mon == 1 && leap_year(year) ? 1 : 0);
	if (++tm->tm_mday <= days)
		return;
	tm->tm_mday = 1;
	if (++tm->tm_mon <= 11)
		return;
	tm->tm_mon = 0;
	tm->tm_year++;
}

/* Whether two broken-down times give the same texts but for the seconds. */
bool same_minute(const struct tm &a, const struct tm &b)
{
	return a.tm_year == b.tm_year && a.tm_mon == b.tm_mon && a.tm_mday == b.tm_mday &&
	       a.tm_hour == b.tm_hour && a.tm_min == b.tm_min && a.tm_gmtoff == b.tm_gmtoff;
}

bool same_texts(const struct tm &a, const struct tm &b)
{
	return same_minute(a, b) && a.tm_sec == b.tm_sec;
}

/* Where both forms write the seconds: "dd/mm/YYYY HH:MM:SS", "YYYY-mm-ddTHH:MM:SS+hhmm" */
constexpr size_t seconds_at = 17;

} // namespace

void row_dates::set(int64_t time)
{
	if (valid && time == for_time)
		return;
	struct tm tm;
	bool known = true;
	if (has_span && time >= base && time - base <= span_seconds) {
		tm = local_base;
		add_seconds(&tm, static_cast<int>(time - base));
	} else {
		bool first = !valid;
		known = local_time(time, &tm);
		/* a span is tried where rows lie close: at a batch's first row, or
		 * one within the hour of the row before */
		has_span = false;
		if (known && iso_fixed_width(tm) && tm.tm_sec < 60 &&
		    (first || (time > for_time - span_seconds && time < for_time + span_seconds)) &&
		    time <= INT64_MAX - span_seconds) {
			struct tm derived = tm;
			add_seconds(&derived, static_cast<int>(span_seconds));
			struct tm later;
			has_span = local_time(time + span_seconds, &later) &&
				   iso_fixed_width(later) && same_texts(derived, later);
			local_base = tm;
			base = time;
		}
	}
	bool direct = known && iso_fixed_width(tm);
	if (direct && shown_direct && same_minute(tm, shown)) {
		/* the minute of the row before: only its seconds differ */
		two_digits(day + seconds_at, tm.tm_sec);
		two_digits(iso_8601 + seconds_at, tm.tm_sec);
	} else {
		day_length = day_text(day, tm, known);
		iso_8601_length = iso_8601_text(iso_8601, tm, known);
	}
	shown = tm;
	shown_direct = direct;
	for_time = time;
	valid = true;
}

void row_dates::add(blob_buf *buf) const
{
	add_text(buf, "date", day, day_length);
	add_text(buf, "date_iso_8601", iso_8601, iso_8601_length);
}

size_t format_date_text(char *text, int64_t time, const char *format, bool direct)
{
	struct tm tm;
	bool known = local_time(time, &tm);
	return direct ? format_date(text, format, tm, known)
		      : format_with_strftime(text, format, tm);
}

extern "C" void ds_blobmsg_add_formatted_date(blob_buf *buf, int64_t time, const char *name,
					      const char *format)
{
	char text[date_text_size] = {};
	add_text(buf, name, text, format_date_text(text, time, format, true));
}

extern "C" void ds_blobmsg_add_date(blob_buf *buf, int64_t time, const char *name)
{
	ds_blobmsg_add_formatted_date(buf, time, name, day_format);
}

extern "C" void ds_blobmsg_add_iso_8601_date(blob_buf *buf, int64_t time, const char *name)
{
	ds_blobmsg_add_formatted_date(buf, time, name, iso_8601_format);
}
