/*
 * The collection routine: one batch of the oldest matching rows after the
 * last sent ID, handed to the host as one blob document. The run of the
 * SELECT is here; the start-up in start_up.cpp, the document's rows in
 * batch_document.cpp.
 */
#include <stdint.h>
#include <string.h>

#include "platform/blob_api.h"
#include "platform/norv_logger.h"
#include "plugin/counted_failure.h"
#include "plugin/filter_clause.h"
#include "plugin/routine_parts.h"
#include "plugin/scan_table.h"
#include "plugin/wifiscan.h"
#include "util/owned.h"

namespace {

/* Says which row stops the instance, and why. */
void log_undeliverable_id(ds_instance *instance, sqlite3_stmt *stmt)
{
	const char *label = instance->label;
	switch (sqlite3_column_type(stmt, scan_column_id)) {
	case SQLITE_INTEGER:
		log_counted_failure(
			instance,
			"[%s] Row ID %lld is outside 1..%lld, which the ID cache file can "
			"hold: delivery stops before it\n",
			label, static_cast<long long>(sqlite3_column_int64(stmt, scan_column_id)),
			static_cast<long long>(highest_deliverable_id));
		break;
	case SQLITE_BLOB:
		log_counted_failure(
			instance,
			"[%s] Row ID is a blob of %d bytes, not an integer: delivery stops "
			"before it\n",
			label, sqlite3_column_bytes(stmt, scan_column_id));
		break;
	default: {
		const unsigned char *text = sqlite3_column_text(stmt, scan_column_id);
		log_counted_failure(
			instance,
			"[%s] Row ID '%.64s' is not an integer: delivery stops before it\n", label,
			text ? reinterpret_cast<const char *>(text) : "");
		break;
	}
	}
}

/* A step that ends other than with a row or the end of the rows (a damaged
 * file, an I/O error, a lock held past the time-out) is no "no more rows". */
void log_step_failure(ds_instance *instance, sqlite3 *db, int rc, const char *statement)
{
	if (rc != SQLITE_ROW && rc != SQLITE_DONE)
		log_counted_failure(instance, "[%s] Failed to read %s: %s\n", instance->label,
				    statement, sqlite3_errmsg(db));
}

/*
 * Whether more matching rows wait after the last sent ID than one batch
 * holds: the comparison of the count with wifi_segments. The count's own
 * text (count_query) scans every waiting row, on every run; this asks only
 * whether a row exists beyond the first wifi_segments, the same answer at
 * the cost of one batch. Its failures are the count's: a statement that
 * cannot be made or prepared is silent, a ?1 that cannot be bound logs, and
 * each gives "not more".
 */
bool more_than_a_batch_waits(ds_instance *instance, wifiscan_state *state, int32_t segments)
{
	if (!state->count_query || strlen(state->count_query) < scan_count_clause_offset)
		return false;
	owned_sqlite_string sql(
		sqlite3_mprintf(scan_beyond_format, state->count_query + scan_count_clause_offset));
	owned_statement stmt = sql ? prepare_statement(state->db, sql.get()) : owned_statement();
	if (!stmt)
		return false;
	if (sqlite3_bind_int(stmt.get(), 1, state->last_id) != SQLITE_OK ||
	    sqlite3_bind_int(stmt.get(), 2, segments) != SQLITE_OK) {
		_log(NORV_LOG_ERROR, "Error preparing statement\n");
		return false;
	}
	bind_filters(instance->config, stmt.get());
	int rc = sqlite3_step(stmt.get());
	log_step_failure(instance, state->db, rc, "the count of waiting rows");
	return rc == SQLITE_ROW;
}

/* Binds the SELECT's own parameters and the filter values. Its limit is
 * one row more than a batch: that row, left out, tells that more wait. */
bool bind_select(ds_instance *instance, wifiscan_state *state, sqlite3_stmt *stmt, int32_t segments)
{
	/* 64-bit, so that the row after ID 2147483647 is not the lowest ID */
	int64_t first_id = static_cast<int64_t>(state->last_id) + 1;
	if (sqlite3_bind_int64(stmt, 1, first_id) != SQLITE_OK)
		return false;
	bind_filters(instance->config, stmt);
	return sqlite3_bind_int64(stmt, 2, static_cast<int64_t>(segments) + 1) == SQLITE_OK;
}

/* A row that cannot fit even an empty document waits for ever: say so. */
void log_row_too_large(ds_instance *instance, const scan_row &row)
{
	size_t size = row_size(row);
	if (size > BLOB_ATTR_LEN_MASK - sizeof(blob_attr))
		log_counted_failure(
			instance,
			"[%s] Row %lld takes %zu bytes, more than a batch document holds "
			"(%u): delivery stops before it\n",
			instance->label, static_cast<long long>(row.id), size,
			static_cast<unsigned int>(BLOB_ATTR_LEN_MASK));
	else
		log_counted_failure(instance, "[%s] No memory for row %lld (%zu bytes)\n",
				    instance->label, static_cast<long long>(row.id), size);
}

/* One read transaction around a run's two statements: they see the same
 * rows, and the run takes and drops the database's shared lock once. If it
 * cannot begin, each statement reads on its own, in autocommit. */
class read_transaction {
public:
	explicit read_transaction(sqlite3 *db) : db_(db)
	{
		if (!sqlite3_get_autocommit(db_)) /* left open by a failed end: a stale snapshot */
			sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
		active_ = sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK;
	}
	~read_transaction() { end(); }
	read_transaction(const read_transaction &) = delete;
	read_transaction &operator=(const read_transaction &) = delete;
	void end()
	{
		if (active_ && sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
			sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
		active_ = false;
	}

private:
	sqlite3 *db_;
	bool active_ = false;
};

struct owned_blob_buf {
	blob_buf buf{};
	~owned_blob_buf() { blob_buf_free(&buf); }
};

/* How a batch's SELECT ended, and what it met that is still to be said:
 * its messages wait until the question of more rows is settled, so that
 * they follow that question's own, as when it was asked first. */
struct select_run {
	enum end_kind {
		failed,       /* no statement ran: nothing is handed over */
		all_read,     /* the rows ran out: none waits beyond the batch */
		more_waiting, /* a row after a full batch was stepped */
		unsettled,    /* stopped before either was known */
	};
	end_kind end = failed;
	int32_t row_id = -1; /* the highest row ID packed, -1 for none */
	owned_statement stmt;
	owned_sqlite_string error;     /* sqlite3_errmsg when the statement failed */
	const char *failure = nullptr; /* what failed: a format for the error */
	bool counted = false;          /* failure goes through the repeat counter */
	enum { row_fine, row_undeliverable, row_too_large } first_row = row_fine;
	scan_row row{};
};

void keep_error(select_run *run, sqlite3 *db, const char *failure, bool counted)
{
	run->error.reset(sqlite3_mprintf("%s", sqlite3_errmsg(db)));
	run->failure = failure;
	run->counted = counted;
}

/* Packs the selected rows into buf; logs nothing. */
void pack_rows(sqlite3 *db, select_run *run, blob_buf *buf, int32_t root_type, int32_t segments)
{
	sqlite3_stmt *stmt = run->stmt.get();
	scan_row &row = run->row;
	row_dates dates;
	int32_t packed = 0;
	int rc;
	run->end = select_run::unsettled;
	while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
		if (packed == segments) {
			run->end = select_run::more_waiting;
			return;
		}
		bool first = packed == 0;
		row.id = sqlite3_column_int64(stmt, scan_column_id);
		if (!is_deliverable_id(stmt, row.id)) {
			if (first)
				run->first_row = select_run::row_undeliverable;
			return;
		}
		if (!read_row(stmt, &row))
			return;
		if (!reserve_row(buf, row)) {
			if (first)
				run->first_row = select_run::row_too_large;
			return;
		}
		void *table = nullptr;
		if (root_type == BLOBMSG_TYPE_ARRAY &&
		    !(table = blobmsg_open_nested(buf, nullptr, false)))
			return;
		add_row_fields(buf, row, &dates);
		run->row_id = static_cast<int32_t>(row.id);
		packed++;
		if (root_type != BLOBMSG_TYPE_ARRAY)
			return;
		blob_nest_end(buf, table);
	}
	if (rc == SQLITE_DONE)
		run->end = select_run::all_read;
	else if (packed < segments) /* the row after a full batch is no row of it */
		keep_error(run, db, "[%s] Failed to read rows: %s\n", true);
}

/* Prepares, binds and steps the batch's SELECT. */
void run_select(ds_instance *instance, wifiscan_state *state, blob_buf *buf, int32_t segments,
		select_run *run)
{
	if (blob_buf_init(buf, state->root_type) != 0)
		return;
	if (!(run->stmt = prepare_statement(state->db, state->select_query))) {
		keep_error(run, state->db, "[%s] Error preparing statement: %s\n", true);
		return;
	}
	if (!bind_select(instance, state, run->stmt.get(), segments)) {
		keep_error(run, state->db, "Error preparing statement: %s\n", false);
		run->stmt.reset();
		return;
	}
	pack_rows(state->db, run, buf, state->root_type, segments);
}

/* What the SELECT met, said once the question of more rows is settled. */
void log_select_run(ds_instance *instance, const select_run &run)
{
	if (run.first_row == select_run::row_undeliverable)
		log_undeliverable_id(instance, run.stmt.get());
	else if (run.first_row == select_run::row_too_large)
		log_row_too_large(instance, run.row);
	if (!run.failure)
		return;
	const char *error = run.error ? run.error.get() : "out of memory";
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
	if (run.counted)
		log_counted_failure(instance, run.failure, instance->label, error);
	else
		_log(NORV_LOG_ERROR, run.failure, error);
#pragma GCC diagnostic pop
}

/* The connection's file is no longer the one at its path: the scanner
 * replaced, removed or re-created the database. One stat per run. */
bool database_has_moved(sqlite3 *db)
{
	int moved = 0;
	return sqlite3_file_control(db, "main", SQLITE_FCNTL_HAS_MOVED, &moved) == SQLITE_OK &&
	       moved != 0;
}

} // namespace

extern "C" int routine(ds_instance *instance)
{
	wifiscan_state *state = static_cast<wifiscan_state *>(instance->priv);
	if (state->db && database_has_moved(state->db)) {
		/* start over as at the first run: a new database resets the cache file */
		sqlite3_close(state->db);
		state->db = nullptr;
	}
	if (!state->db && start_up(instance, state) != result_done)
		return result_nothing;

	int32_t segments = instance->config->options[WIFI_SEGMENTS].value.integer;
	read_transaction reading(state->db);
	owned_blob_buf batch;
	select_run run;
	run_select(instance, state, &batch.buf, segments, &run);
	/* The SELECT settles whether more waits when it ran through; else the
	 * count's statement asks it, and its messages come too (a filter value
	 * that cannot be bound is said once per statement). */
	bool more = run.end == select_run::more_waiting;
	if (run.end == select_run::unsettled && run.row_id < 0 && run.failure) {
		/* The first step failed (a damaged page, a changed schema): the
		 * count asks first, so that what it meets is said before what the
		 * SELECT meets, the order in which the two statements run them. */
		run = select_run();
		more = more_than_a_batch_waits(instance, state, segments);
		run_select(instance, state, &batch.buf, segments, &run);
	} else if (run.end == select_run::failed || run.end == select_run::unsettled ||
		   !filter_values_bindable(instance->config)) {
		more = more_than_a_batch_waits(instance, state, segments);
	}
	log_select_run(instance, run);
	run.stmt.reset();
	reading.end();

	int result = result_nothing;
	if (run.end != select_run::failed && run.row_id >= 0) {
		result = more ? result_more : result_done;
		ds_plugin_set_data(instance, batch.buf.head);
		ds_debug_blob("routine", __LINE__, batch.buf.head);
		state->pending_id = run.row_id;
	}
	if (result == result_done) {
		_log_with_count(&instance->log_count, 0, NORV_LOG_RESET, "\n");
		end_counted_failures(instance);
	}
	return result;
}
