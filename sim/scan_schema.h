/*
 * The scanner's tables, as wifiscan-sim and the tests make them. The plug-in
 * reads wifi_scanner_data by position; the names are the scanner's.
 */
#ifndef SCAN_SCHEMA_H
#define SCAN_SCHEMA_H

inline constexpr char scan_data_table_sql[] =
	"CREATE TABLE wifi_scanner_data(id INTEGER PRIMARY KEY AUTOINCREMENT, timestamp INTEGER, "
	"mac_address TEXT, hostname TEXT, signal_str INTEGER);";
inline constexpr char scan_metadata_table_sql[] = "CREATE TABLE metadata(fingerprint TEXT);";

#endif
