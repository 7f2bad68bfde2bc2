/*
 * Table wifi_scanner_data as the plug-in reads it: the statements' texts
 * and the columns by position ("SELECT *"; the names are the scanner's).
 */
#ifndef SCAN_TABLE_H
#define SCAN_TABLE_H

/* Each takes the instance's filter clause (or "") for its "%s". */
inline constexpr char scan_select_format[] =
	"SELECT * from wifi_scanner_data WHERE id >= ?1 %s ORDER BY id ASC LIMIT ?2";
inline constexpr char scan_count_format[] =
	"SELECT COUNT(*) AS len FROM wifi_scanner_data WHERE id > ?1 %s";

/* What a run asks instead of the count where its SELECT did not tell
 * (a batch of one row, a run stopped early): whether a matching row waits
 * beyond the first ?2, which costs one batch where the count costs the
 * backlog. It takes the filter clause of the count's text, after this many
 * bytes. */
inline constexpr char scan_beyond_format[] =
	"SELECT 1 FROM wifi_scanner_data WHERE id > ?1 %s LIMIT 1 OFFSET ?2";
inline constexpr char scan_count_before_clause[] =
	"SELECT COUNT(*) AS len FROM wifi_scanner_data WHERE id > ?1 ";
inline constexpr size_t scan_count_clause_offset = sizeof(scan_count_before_clause) - 1;

constexpr bool starts_with(const char *text, const char *prefix)
{
	return !*prefix || (*text == *prefix && starts_with(text + 1, prefix + 1));
}
static_assert(starts_with(scan_count_format, scan_count_before_clause) &&
		      scan_count_format[scan_count_clause_offset] == '%',
	      "the count's filter clause follows the text cut off");

/* What a host asks besides the count above to show an instance's backlog,
 * with the same filter clause: the highest row ID; the oldest and the newest
 * waiting row, read by position as the plug-in reads them. */
inline constexpr char scan_highest_id[] = "SELECT max(id) FROM wifi_scanner_data";
/* The IDs of the rows of a batch after ?1, ?2 of them: the host cuts a batch
 * into parts whose keys name their rows. */
inline constexpr char scan_ids_format[] =
	"SELECT id FROM wifi_scanner_data WHERE id > ?1 %s ORDER BY id ASC LIMIT ?2";
inline constexpr char scan_oldest_waiting_format[] =
	"SELECT * FROM wifi_scanner_data WHERE id > ?1 %s ORDER BY id ASC LIMIT 1";
inline constexpr char scan_newest_waiting_format[] =
	"SELECT * FROM wifi_scanner_data WHERE id > ?1 %s ORDER BY id DESC LIMIT 1";

/* Columns of a selected row, by position. */
enum scan_column {
	scan_column_id,     /* id: the row ID */
	scan_column_time,   /* seconds since the epoch; the scanner names it timestamp */
	scan_column_mac,    /* mac_address, may be NULL */
	scan_column_host,   /* hostname, may be NULL */
	scan_column_signal, /* signal_str: its low 16 bits */
};

#endif
