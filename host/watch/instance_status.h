// The state of an instance as an operator wants to see it: its
// database and ID cache file, how far it got, what still waits, who runs
// it. Read only: the database opened read-only, the cache file only read.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "host/config/host_config.h"
#include "host/watch/backlog_reader.h"
#include "platform/ds_host.h"

namespace ds_host {

struct instance_status {
	std::string plugin;
	std::string instance;
	std::string database;
	std::string cache_file; /* the ID cache file where it was looked for */
	/* found in the service's state folder, not the cache directory */
	bool in_service_folder = false;
	std::string fingerprint; /* "same", "replaced (...)", "no cache file yet", or what failed */
	bool readable = false;   /* the database and the cache file could be read */
	bool database_missing = false; /* no file at its path */
	std::string error;             /* why not */
	uint64_t database_id = 0;
	uint64_t cache_database_id = 0;
	bool has_cache = false;
	int64_t last_confirmed = -1; /* -1: unknown */
	int64_t highest_id = -1;     /* -1: no row */
	int64_t waiting = -1;        /* rows matching the filter after the last confirmed ID */
	int64_t oldest_time = 0, newest_time = 0; /* of the waiting rows, when there are some */
	pid_t holder = 0;          /* the process that runs the instance; -1: one, unknown */
	int64_t failing_since = 0; /* its host's deliveries fail since then (Unix time); 0: not */
	std::string failure;       /* the last of them */
	std::string sending_to;    /* which of several targets its host sends to */
	long held_by_rate = 0;     /* its host holds its deliveries to this many rows/s; 0: not */
	std::string dead_letter_file; /* where refused batches are set aside; "": nowhere */
	long set_aside = 0;           /* how many of the instance's it holds */
	long torn_lines = 0;          /* lines of it that are no record */
};

// Reads an instance's state; error says what could not be read.
instance_status read_instance_status(const ds_plugin &plugin, const plugin_functions &functions,
				     const backlog_reader &reader, const instance_config &config,
				     const std::string &directory);

// The folder of an instance's files as seen from here (of
// cache_directories_seen()): the one whose lock a host holds, else the one
// whose ID cache file was written last, else the cache directory.
std::string instance_directory(const std::string &plugin, const std::string &instance);

// What the progress line and the metrics refresh: the matching rows after
// count_after (-1 when they cannot be counted), the highest row ID, and the
// time of the first matching row after oldest_after (0 for none).
struct backlog {
	int64_t count = -1;
	int64_t highest_id = -1;
	int64_t oldest_time = 0;
};
backlog read_backlog(const plugin_functions &functions, const backlog_reader *reader,
		     const instance_config &config, int64_t count_after, int64_t oldest_after);

// The block of `ds-host status`, and its line of JSON.
std::string status_text(const instance_status &status, int64_t now);

// Its database's highest row ID below the last confirmed one, under the same
// database ID: a copy restored over it, whose new rows would go unsent.
bool older_than_its_progress(const instance_status &status);
// more: members added at its end (",\"name\":value...").
std::string status_json(const instance_status &status, int64_t now, const std::string &more = "");

} // namespace ds_host
