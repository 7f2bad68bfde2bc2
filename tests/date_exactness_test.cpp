/*
 * The two date forms of a row, digits written directly, against strftime:
 * zones with odd, negative and changing offsets, leap seconds, POSIX rules,
 * every offset change found ±130 s around it, and the edges of the year range.
 *
 * WIFISCAN_DATE_ZONES (one zone a line) and WIFISCAN_DATE_STEP (seconds
 * between samples, from 1800 to 2100) widen it; scripts/date-sweep runs it
 * over every zone file.
 */
#include <gtest/gtest.h>
#include <stdint.h>
#include <stdlib.h>
#include <time.h>

#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "format/date_field.h"

namespace {

const char *const forms[] = {"%d/%m/%Y %H:%M:%S", "%Y-%m-%dT%H:%M:%S%z"};

std::vector<std::string> zones()
{
	const char *list = getenv("WIFISCAN_DATE_ZONES");
	if (!list)
		return {"UTC",
			"Europe/Vilnius",
			"America/St_Johns",    /* -03:30, with DST */
			"Asia/Kathmandu",      /* +05:45 */
			"Australia/Lord_Howe", /* half an hour of DST */
			"Atlantic/Cape_Verde", /* local mean time until 1912 */
			"Africa/Monrovia",     /* -00:44:30 until 1972 */
			"Pacific/Kiritimati",  /* +14 */
			"right/UTC",           /* leap seconds: 23:59:60 */
			"EST5EDT,M3.2.0,M11.1.0",
			"<-0330>3:30"};
	std::vector<std::string> out;
	std::istringstream lines(list);
	for (std::string line; std::getline(lines, line);)
		if (!line.empty())
			out.push_back(line);
	return out;
}

long gmt_offset(int64_t t)
{
	time_t value = static_cast<time_t>(t);
	struct tm tm {};
	return localtime_r(&value, &tm) ? tm.tm_gmtoff : 0;
}

struct checker {
	size_t checked = 0;
	size_t mismatches = 0;
	std::string first;

	void check(int64_t t)
	{
		for (const char *form : forms) {
			char direct[date_text_size], reference[date_text_size];
			size_t a = format_date_text(direct, t, form, true);
			size_t b = format_date_text(reference, t, form, false);
			checked++;
			if (a != b || (a && std::string(direct, a) != std::string(reference, b))) {
				if (!mismatches++)
					first = std::to_string(t) + " " + form + ": '" +
						std::string(direct, a) + "' != '" +
						std::string(reference, b) + "'";
			}
		}
	}

	/* A batch's texts, row after row, each against strftime's. */
	void check_rows(const std::vector<int64_t> &times)
	{
		row_dates dates;
		for (int64_t t : times) {
			dates.set(t);
			const std::pair<const char *, size_t> made[] = {
				{dates.day, dates.day_length},
				{dates.iso_8601, dates.iso_8601_length}};
			for (int form = 0; form < 2; form++) {
				char reference[date_text_size];
				size_t b = format_date_text(reference, t, forms[form], false);
				std::string a(made[form].first, made[form].second);
				checked++;
				if (a != std::string(reference, b) && !mismatches++)
					first = "rows: " + std::to_string(t) + " " + forms[form] +
						": '" + a + "' != '" + std::string(reference, b) +
						"'";
			}
		}
	}

	/* ±130 s around the first second with the later offset in (low, high],
	 * one at a time, and as rows of batches whose first row lies up to
	 * more than an hour before it. */
	void around_change(int64_t low, int64_t high)
	{
		long before = gmt_offset(low);
		while (high - low > 1) {
			int64_t middle = low + (high - low) / 2;
			(gmt_offset(middle) == before ? low : high) = middle;
		}
		std::vector<int64_t> rows;
		for (int64_t t = high - 130; t <= high + 130; t++) {
			check(t);
			rows.push_back(t);
		}
		check_rows(rows);
		for (int64_t lead : {3601, 3600, 3599, 1800, 131, 2, 1}) {
			check_rows({high - lead, high - 1, high, high + 1, high + 130});
			check_rows({high - lead, high + 3600 - lead, high + 3601 - lead});
		}
	}
};

TEST(DateExactness, DirectDigitsAreStrftimesBytes)
{
	const char *saved = getenv("TZ");
	std::string saved_tz = saved ? saved : "";
	const int64_t step =
		getenv("WIFISCAN_DATE_STEP") ? atoll(getenv("WIFISCAN_DATE_STEP")) : 262147;
	ASSERT_GT(step, 0);
	const int64_t edges[] = {INT64_MIN,
				 INT64_MIN + 1,
				 -67768040609740800,
				 -62135596800,
				 -30610224001,
				 -30610224000,
				 -2147483649LL,
				 -2147483648LL,
				 -1,
				 0,
				 1,
				 2147483647,
				 2147483648LL,
				 253402300799,
				 253402300800,
				 67767976233532799,
				 INT64_MAX};
	std::mt19937_64 random(2026);
	size_t changes = 0;
	for (const std::string &zone : zones()) {
		SCOPED_TRACE(zone);
		setenv("TZ", zone.c_str(), 1);
		tzset();
		checker c;
		for (int64_t t : edges)
			c.check(t);
		for (int i = 0; i < 500; i++)
			c.check(static_cast<int64_t>(random()));
		for (int i = 0; i < 200; i++) { /* batches: close rows, at times a step back */
			std::vector<int64_t> rows{static_cast<int64_t>(random() >> 30) -
						  (1LL << 33)};
			for (int n = 0; n < 40; n++)
				rows.push_back(rows.back() + static_cast<int64_t>(random() % 500) -
					       (n % 9 == 8 ? 700 : 0));
			c.check_rows(rows);
		}
		const int64_t from = -5364662400; /* 1800-01-01 */
		const int64_t to = 4102444800;    /* 2100-01-01 */
		long offset = gmt_offset(from);
		for (int64_t t = from; t < to; t += step) {
			c.check(t);
			c.check_rows({t, t + 1, t + 61, t + 3599, t + 3600, t + 3601, t + 7300});
			long now = gmt_offset(t);
			if (now != offset && t > from) {
				c.around_change(t - step, t);
				changes++;
			}
			offset = now;
		}
		EXPECT_EQ(c.mismatches, 0u) << c.first << " (of " << c.checked << " texts)";
	}
	EXPECT_GT(changes, 0u) << "no offset change was sampled";
	if (saved)
		setenv("TZ", saved_tz.c_str(), 1);
	else
		unsetenv("TZ");
	tzset();
}

} // namespace
