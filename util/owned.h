/*
 * Owning handles for what the plug-in takes from SQLite and the C library:
 * every early return finalizes, closes or frees what it holds.
 */
#ifndef OWNED_H
#define OWNED_H

#include <sqlite3.h>
#include <stdio.h>

#include <memory>

struct connection_closer {
	void operator()(sqlite3 *db) const { sqlite3_close(db); }
};
struct statement_finalizer {
	void operator()(sqlite3_stmt *stmt) const { sqlite3_finalize(stmt); }
};
struct sqlite_string_freer {
	void operator()(char *text) const { sqlite3_free(text); }
};
struct file_closer {
	void operator()(FILE *file) const { fclose(file); }
};

using owned_connection = std::unique_ptr<sqlite3, connection_closer>;
using owned_statement = std::unique_ptr<sqlite3_stmt, statement_finalizer>;
using owned_sqlite_string = std::unique_ptr<char, sqlite_string_freer>;
using owned_file = std::unique_ptr<FILE, file_closer>;

/* Lets a C out-parameter fill a unique_ptr: prepare(db, sql, -1, out(stmt), nullptr). */
template <typename Owner>
class out_param {
public:
	explicit out_param(Owner &owner) : owner_(owner) {}
	~out_param() { owner_.reset(raw_); }
	out_param(const out_param &) = delete;
	out_param &operator=(const out_param &) = delete;
	operator typename Owner::pointer *() { return &raw_; }

private:
	Owner &owner_;
	typename Owner::pointer raw_ = nullptr;
};

template <typename Owner>
out_param<Owner> out(Owner &owner)
{
	return out_param<Owner>(owner);
}

/* Prepares sql on db; an empty handle when SQLite refuses it. */
[[nodiscard]] inline owned_statement prepare_statement(sqlite3 *db, const char *sql)
{
	owned_statement stmt;
	sqlite3_prepare_v2(db, sql, -1, out(stmt), nullptr);
	return stmt;
}

#endif
