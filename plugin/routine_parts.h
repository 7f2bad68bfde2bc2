/*
 * What the parts of the collection routine share: its results, the row as
 * read from the statement, the start-up and the rows of a batch document.
 */
#ifndef ROUTINE_PARTS_H
#define ROUTINE_PARTS_H

#include <sqlite3.h>
#include <stddef.h>
#include <stdint.h>

#include "format/date_field.h"
#include "platform/blob_api.h"
#include "platform/ds_host.h"
#include "plugin/wifiscan.h"

constexpr int result_done = 0;
constexpr int result_nothing = 1;
constexpr int result_more = 2;
constexpr int32_t refused_id = INT32_MAX; /* its successor does not fit a row ID */
/* The last sent ID is a 32-bit integer: a row above it cannot be confirmed.
 * Row INT32_MAX itself is delivered; the next start-up then refuses it. */
constexpr int64_t highest_deliverable_id = INT32_MAX;

/* One row as read from the statement. */
struct scan_row {
	int64_t id;
	int64_t time;
	const char *mac;  /* NULL when the column is NULL */
	const char *host; /* NULL when the column is NULL */
	uint16_t signal;
	size_t mac_bytes;
	size_t host_bytes;
};

/* Opens the database and loads the delivery progress; result_done when
 * ready, else result_nothing with the connection closed. */
int start_up(ds_instance *instance, wifiscan_state *state);

/* A row ID that a confirmed delivery can store: a positive 32-bit integer. */
bool is_deliverable_id(sqlite3_stmt *stmt, int64_t id);

/* Reads the current row; false when a text could not be produced. */
bool read_row(sqlite3_stmt *stmt, scan_row *row);

/* The most a row can take in a document: its table and every field. */
size_t row_size(const scan_row &row);

/* Room for the whole row before any of it is added, so that a buffer that
 * cannot grow ends the batch at a row boundary instead of losing fields. */
bool reserve_row(blob_buf *buf, const scan_row &row);

void add_row_fields(blob_buf *buf, const scan_row &row, row_dates *dates);

#endif
