// wifiscan-sim: makes and fills scan databases the way the scanner does,
// for trying the plug-in out and for testing it.
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "sim/scan_schema.h"
#include "util/owned.h"

namespace {

const char usage_text[] =
	R"(usage: wifiscan-sim create DB [--rows N] [--wal] [--devices N] [--seed S]
                          [--fixed-fingerprint]
       wifiscan-sim append DB --rows N [--devices N] [--seed S]
       wifiscan-sim live DB --rate ROWS_PER_SECOND [--duration SECONDS] [--rows N]
                        [--hold-ms MS --hold-every SECONDS] [--devices N] [--seed S]
       wifiscan-sim replace DB [--rows N] [--wal] [--devices N] [--seed S]
                           [--fixed-fingerprint]

create   a new scan database (an existing file is replaced) with a new
         random fingerprint, and N rows (default 0)
append   N more rows
live     inserts rows at the given rate until --duration or --rows is
         reached (default: until interrupted); --hold-ms keeps the write
         lock that long every --hold-every seconds, as a slow scanner would
replace  a new database with a new fingerprint, moved over DB in one step

Rows: rising time stamps, random locally administered MAC addresses, host
names from a small set (about one in five NULL), signals -100 to -1. With
--devices N the rows are seen from N devices, each with its own MAC address
and host name (the same seed makes the same devices), drawn at random: a
filter on k of their MACs matches about k/N of the rows.
The fingerprint is random whatever the seed: a database made again is
another database, and simulated routers never share one. With
--fixed-fingerprint the seed makes the fingerprint too.
The journal is a rollback journal unless --wal is given.
)";

struct sim_error : std::runtime_error {
	using std::runtime_error::runtime_error;
};

// The handler does no more than set this flag. live looks at it between transactions, so a batch
// under way is committed before the loop ends.
volatile sig_atomic_t stop_requested = 0;
void request_stop(int) { stop_requested = 1; }

struct settings {
	std::string command, db;
	long long rows = 0;
	bool rows_given = false;
	bool wal = false;
	double rate = 0;
	double duration = 0;
	long hold_ms = 0;
	double hold_every = 0;
	unsigned long long seed = 0;
	bool seed_given = false;
	bool fixed_fingerprint = false;
	long long devices = 0;
};

class database {
public:
	explicit database(const std::string &path)
	{
		sqlite3 *db = nullptr;
		int rc = sqlite3_open(path.c_str(), &db);
		db_.reset(db); /* a failed open still hands over a handle to close */
		if (rc != SQLITE_OK)
			throw sim_error("cannot open " + path + ": " + sqlite3_errmsg(db));
		// A statement that meets another connection's lock retries for up to 10 seconds before it
		// fails as busy.
		sqlite3_busy_timeout(db, 10000);
	}
	void exec(const std::string &sql)
	{
		char *error = nullptr;
		if (sqlite3_exec(db_.get(), sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
			// The message is copied before it is freed, and SQLite may have left it NULL.
			std::string text = error ? error : sqlite3_errmsg(db_.get());
			sqlite3_free(error);
			throw sim_error(text + " in: " + sql);
		}
	}
	sqlite3 *get() { return db_.get(); }

private:
	owned_connection db_;
};

/* A device as rows show it: its MAC address and host name (NULL as "") */
struct device {
	std::string mac, host;
};

class row_maker {
public:
	// Draws the whole population before the first row. The generator is held by reference and must
	// outlive this object.
	row_maker(std::mt19937_64 &random, long long devices) : random_(random)
	{
		for (long long i = 0; i < devices; i++)
			devices_.push_back(new_device());
	}
	void insert(database &db, long long time)
	{
		// Prepared at the first insert and reused afterwards, so the table must exist by then and
		// one row_maker must stay with one database.
		if (!stmt_ &&
		    !(stmt_ = prepare_statement(
			      db.get(), "INSERT INTO wifi_scanner_data(timestamp, mac_address, "
					"hostname, signal_str) VALUES(?1, ?2, ?3, ?4)")))
			throw sim_error(std::string("cannot prepare the insert: ") +
					sqlite3_errmsg(db.get()));
		/* without a population every row is a device of its own */
		device fresh;
		// Both branches are lvalues, so seen refers to fresh or to the stored device without a
		// copy; fresh is declared outside to live as long as the reference.
		const device &seen =
			devices_.empty()
				? (fresh = new_device())
				: devices_[static_cast<size_t>(random_() % devices_.size())];
		sqlite3_stmt *stmt = stmt_.get();
		sqlite3_bind_int64(stmt, 1, time);
		sqlite3_bind_text(stmt, 2, seen.mac.c_str(), -1, SQLITE_TRANSIENT);
		if (seen.host.empty())
			sqlite3_bind_null(stmt, 3);
		else
			sqlite3_bind_text(stmt, 3, seen.host.c_str(), -1, SQLITE_TRANSIENT);
		// The remainder is 0 to 99, so 0 gives -1 and 99 gives -100.
		sqlite3_bind_int(stmt, 4, -static_cast<int>(random_() % 100) - 1);
		int rc = sqlite3_step(stmt);
		// Readies the statement for the next row; the step's result was saved first because the
		// check comes after.
		sqlite3_reset(stmt);
		if (rc != SQLITE_DONE)
			throw sim_error(std::string("insert failed: ") + sqlite3_errmsg(db.get()));
	}

private:
	device new_device()
	{
		static const char *const hosts[] = {"android-5f2c", "iPhone",        "laptop-anna",
						    "printer",      "tv-livingroom", "raspberrypi",
						    "DESKTOP-7Q1",  "nest-hub"};
		char mac[18];
		uint64_t bits = random_();
		// In the first octet, 0xfc clears the two lowest bits and 0x02 sets the locally
		// administered one, leaving the multicast bit clear: ff becomes fe, 00 becomes 02. The
		// text is 17 characters plus the NUL.
		std::snprintf(mac, sizeof(mac), "%02x:%02x:%02x:%02x:%02x:%02x",
			      static_cast<unsigned>(((bits >> 40) & 0xfc) | 0x02),
			      static_cast<unsigned>((bits >> 32) & 0xff),
			      static_cast<unsigned>((bits >> 24) & 0xff),
			      static_cast<unsigned>((bits >> 16) & 0xff),
			      static_cast<unsigned>((bits >> 8) & 0xff),
			      static_cast<unsigned>(bits & 0xff));
		device made{mac, ""};
		// A remainder of 0, one case in five, leaves the name empty, which insert stores as NULL.
		if (random_() % 5 != 0)
			made.host = hosts[random_() % 8];
		return made;
	}

	std::mt19937_64 &random_;
	std::vector<device> devices_;
	owned_statement stmt_;
};

std::string new_uuid(std::mt19937_64 &random)
{
	uint64_t hi = random(), lo = random();
	// Replaces the top digit of the third group with 4. The next line sets the top two bits of the
	// fourth group to 10, so that group starts with 8, 9, a or b.
	hi = (hi & ~0xf000ull) | 0x4000ull;       // version 4
	lo = (lo & ~(3ull << 62)) | (2ull << 62); // variant 10
	char text[37];
	std::snprintf(text, sizeof(text), "%08llx-%04llx-%04llx-%04llx-%012llx",
		      static_cast<unsigned long long>(hi >> 32),
		      static_cast<unsigned long long>((hi >> 16) & 0xffff),
		      static_cast<unsigned long long>(hi & 0xffff),
		      static_cast<unsigned long long>(lo >> 48),
		      static_cast<unsigned long long>(lo & 0xffffffffffffull));
	return text;
}

// Gives the time after the newest row: 100 leads to 101. max() over an empty table still returns a
// row, holding NULL, hence the type test; the result is then 0.
long long next_time(database &db)
{
	owned_statement stmt =
		prepare_statement(db.get(), "SELECT max(timestamp) FROM wifi_scanner_data");
	if (stmt && sqlite3_step(stmt.get()) == SQLITE_ROW &&
	    sqlite3_column_type(stmt.get(), 0) != SQLITE_NULL)
		return sqlite3_column_int64(stmt.get(), 0) + 1;
	return 0;
}

// Commits in batches of at most 10,000 rows: 25,000 rows take 10,000, 10,000 and 5,000. Times run
// on across batches because done is not reset. If an insert throws, the batches before it stay
// committed.
void append_rows(database &db, std::mt19937_64 &random, long long rows, long long first_time,
		 long long devices)
{
	row_maker maker(random, devices);
	long long done = 0;
	while (done < rows) {
		// Takes the write lock at the start, so waiting for another writer happens here and not at
		// the first insert.
		db.exec("BEGIN IMMEDIATE");
		for (long long i = 0; i < 10000 && done < rows; i++, done++)
			maker.insert(db, first_time + done);
		db.exec("COMMIT");
	}
}

void create(const std::string &path, const settings &s, std::mt19937_64 &random)
{
	for (const char *suffix : {"", "-journal", "-wal", "-shm"})
		unlink((path + suffix).c_str());
	database db(path);
	if (s.wal)
		db.exec("PRAGMA journal_mode=WAL");
	db.exec(scan_data_table_sql);
	db.exec(scan_metadata_table_sql);
	/* drawn from the seed either way, so that the rows after it stay as
	 * the seed makes them */
	std::string fingerprint = new_uuid(random);
	if (s.seed_given && !s.fixed_fingerprint) {
		std::random_device device;
		std::mt19937_64 fresh((static_cast<uint64_t>(device()) << 32) ^ device());
		fingerprint = new_uuid(fresh);
	}
	db.exec("INSERT INTO metadata VALUES('" + fingerprint + "')");
	long long now = static_cast<long long>(time(nullptr));
	append_rows(db, random, s.rows, now - s.rows, s.devices);
}

// Each pass works out how many rows should exist by now and inserts the difference in one
// transaction, so time lost to a lock or a hold is caught up later.
void live(database &db, const settings &s, std::mt19937_64 &random)
{
	if (s.rate <= 0)
		throw sim_error("live needs --rate above 0");
	row_maker maker(random, s.devices);
	// The steady clock paces the rows, so a change of the system time alters their stamps but not
	// their rate.
	auto start = std::chrono::steady_clock::now();
	auto next_hold = start + std::chrono::duration<double>(s.hold_every);
	long long inserted = 0;
	long long t = next_time(db) - 1; /* the last row's time: never before it */
	while (!stop_requested) {
		auto now = std::chrono::steady_clock::now();
		double elapsed = std::chrono::duration<double>(now - start).count();
		if (s.duration > 0 && elapsed >= s.duration)
			break;
		if (s.rows_given && inserted >= s.rows)
			break;
		/* at most a transaction of 10,000 rows between two looks at the clock,
		 * so that --duration holds at any rate */
		double owed = std::min(elapsed * s.rate + 1, static_cast<double>(inserted) + 10000);
		long long due = static_cast<long long>(owed);
		if (s.rows_given)
			due = std::min(due, s.rows);
		if (inserted < due) {
			/* a hold takes the exclusive lock, which keeps readers of a
			 * rollback-journal database out (WAL readers go on) */
			bool hold = s.hold_ms > 0 && s.hold_every > 0 && now >= next_hold;
			db.exec(hold ? "BEGIN EXCLUSIVE" : "BEGIN IMMEDIATE");
			/* stamped by the clock: rows of one second share it */
			t = std::max(t, static_cast<long long>(time(nullptr)));
			for (; inserted < due; inserted++)
				maker.insert(db, t);
			if (hold) {
				// Sleeps before the COMMIT, since that is what releases the lock. The next hold is
				// timed from the end of this one, so holds longer than the interval do not pile
				// up.
				std::this_thread::sleep_for(std::chrono::milliseconds(s.hold_ms));
				next_hold = std::chrono::steady_clock::now() +
					    std::chrono::duration<double>(s.hold_every);
			}
			db.exec("COMMIT");
		}
		// Leaves other connections a gap between transactions and keeps the loop from spinning.
		std::this_thread::sleep_for(std::chrono::milliseconds(5));
	}
	std::fprintf(stderr, "wifiscan-sim: %lld rows inserted\n", inserted);
}

settings parse(int argc, char **argv)
{
	if (argc < 2 || !std::strcmp(argv[1], "--help") || !std::strcmp(argv[1], "-h")) {
		std::fputs(usage_text, stdout);
		std::exit(argc < 2 ? 2 : 0);
	}
	settings s;
	s.command = argv[1];
	if (s.command != "create" && s.command != "append" && s.command != "live" &&
	    s.command != "replace")
		throw sim_error("unknown command '" + s.command + "' (see wifiscan-sim --help)");
	if (argc < 3)
		throw sim_error(s.command + " needs a database path");
	s.db = argv[2];
	for (int i = 3; i < argc; i++) {
		std::string arg = argv[i];
		auto value = [&]() -> std::string {
			if (i + 1 >= argc)
				throw sim_error(arg + " needs a value");
			return argv[++i];
		};
		/* a finite number in low..high; a whole one where a count is meant */
		auto number = [&](double low, double high, bool whole) {
			std::string text = value();
			char *end = nullptr;
			double v = std::strtod(text.c_str(), &end);
			if (text.empty() || *end || !std::isfinite(v) || v < low || v > high ||
			    (whole && v != std::floor(v)))
				throw sim_error(arg + " expects " +
						(whole ? "a whole number" : "a number") + " in " +
						std::to_string(static_cast<long long>(low)) + ".." +
						std::to_string(static_cast<long long>(high)) +
						", got '" + text + "'");
			return v;
		};
		const double most_rows = 1e12, most_seconds = 1e9;
		if (arg == "--rows") {
			s.rows = static_cast<long long>(number(0, most_rows, true));
			s.rows_given = true;
		} else if (arg == "--fixed-fingerprint") {
			s.fixed_fingerprint = true;
		} else if (arg == "--wal") {
			s.wal = true;
		} else if (arg == "--rate") {
			s.rate = number(0, 1e9, false);
		} else if (arg == "--duration") {
			s.duration = number(0, most_seconds, false);
		} else if (arg == "--hold-ms") {
			s.hold_ms = static_cast<long>(number(0, 3600000, true));
		} else if (arg == "--hold-every") {
			s.hold_every = number(0, most_seconds, false);
		} else if (arg == "--devices") {
			s.devices = static_cast<long long>(number(1, 1e6, true));
		} else if (arg == "--seed") {
			s.seed = static_cast<unsigned long long>(number(0, 9e15, true));
			s.seed_given = true;
		} else {
			throw sim_error("unknown argument '" + arg + "'");
		}
	}
	return s;
}

} // namespace

int main(int argc, char **argv)
{
	try {
		settings s = parse(argc, argv);
		std::random_device device;
		// random_device gives 32 bits a call, so two calls are joined to fill the 64-bit seed.
		std::mt19937_64 random(
			s.seed_given ? s.seed : (static_cast<uint64_t>(device()) << 32) ^ device());
		signal(SIGINT, request_stop);
		signal(SIGTERM, request_stop);
		if (s.command == "create") {
			create(s.db, s, random);
		} else if (s.command == "replace") {
			// The side file is in the same directory, so the rename stays within one file system
			// and swaps the name in one step. A reader that has the old file open keeps reading
			// it.
			std::string fresh = s.db + ".new";
			create(fresh, s, random);
			// The old database's side files must not be left beside the new one, which SQLite
			// would pair with them by name.
			for (const char *suffix : {"-journal", "-wal", "-shm"})
				unlink((s.db + suffix).c_str());
			if (rename(fresh.c_str(), s.db.c_str()) != 0)
				throw sim_error("cannot move " + fresh + " over " + s.db + ": " +
						std::strerror(errno));
		} else {
			struct stat st; /* opening would make an empty file where none was */
			if (stat(s.db.c_str(), &st) != 0)
				throw sim_error("no database at " + s.db +
						" (make one with create): " + std::strerror(errno));
			database db(s.db);
			if (s.command == "append")
				append_rows(db, random, s.rows, next_time(db), s.devices);
			else
				live(db, s, random);
		}
		return 0;
	} catch (const std::exception &e) {
		std::fprintf(stderr, "wifiscan-sim: %s\n", e.what());
		return 2;
	}
}
