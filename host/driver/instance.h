// One running instance of the plug-in, as the driver keeps it, and how
// instances are made from the configuration.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host/common/batch_json.h"
#include "host/common/instance_lock.h"
#include "host/config/command_line.h"
#include "host/config/host_config.h"
#include "host/driver/batch_cut.h"
#include "host/driver/checkpoint.h"
#include "host/driver/file_snapshot.h"
#include "host/driver/pacing.h"
#include "host/outputs/output.h"
#include "host/watch/monitor.h"
#include "platform/ds_host.h"

namespace ds_host {

using clock_type = std::chrono::steady_clock;

struct instance {
	std::unique_ptr<instance_config> config;
	output_choice output;
	std::unique_ptr<ds_host::output> out;
	std::vector<std::max_align_t> priv;
	ds_instance record{};
	instance_lock lock;
	instance_pacing pace;
	/* --max-rate: the rows it may deliver; a batch it handed over waits
	 * for them (rate_waiting), its next_run set to when they are there */
	row_rate rate;
	bool rate_waiting = false;
	/* batches, rows, failures; stopped by --max-failures; the last failure,
	 * the plug-in's or a delivery's */
	instance_counters counters;
	/* when it is due to run next: after its pause, the window after a
	 * change of its files, or at once */
	clock_type::time_point next_run{};
	/* when a change of its files makes it due: the window after the
	 * change, gathering more, has ended; max() for none. A change while it
	 * pauses after a failure or delivers waits for their end. */
	clock_type::time_point change_due = clock_type::time_point::max();
	clock_type::time_point last_change{}; /* the latest change seen */
	/* when to ask whether a full batch waits, and when it was last asked */
	clock_type::time_point question_at = clock_type::time_point::max();
	clock_type::time_point last_question{};
	bool initialized = false; /* init was called: deinit is owed, whether init failed or not */
	size_t errors_in_run = 0; /* failures the plug-in logged in its current run */
	checkpoint progress;      /* its ID cache file: the key of a batch, a commit saved */
	bool in_flight = false;   /* a batch handed over and not yet confirmed or failed */
	bool held = false;        /* a batch that failed, kept for its retry */
	std::string key;          /* the key of that batch */
	bool more_waits = false;  /* the plug-in said more rows wait after that batch */
	bool handed_nothing = false;  /* its last run handed nothing over */
	bool last_run_failed = false; /* it logged a failure and handed nothing over */
	/* its database's files as they were at the last run that found
	 * nothing: while they stay so, a poll at --interval has nothing to ask */
	file_snapshot quiet_files;
	std::vector<std::string> database_files; /* as the plug-in's reader names them */
	/* every change of those files wakes the host (inotify on a local file
	 * system): a poll while none came has nothing to ask */
	bool changes_heard = false;
	clock_type::time_point quiet_since{};
	bool database_reason_said =
		false; /* why its database cannot be opened, this run of failures */
	bool cache_reason_said = false; /* that its cache file is short, this run of failures */
	std::string failure_reason; /* the host's why of this run of failures, for the summary */
	bool older_said = false;    /* that its database is older than its progress */
	bool ran = false;           /* the plug-in's routine ran since the instance started */
	/* its database was missing at the start and it waits for it (not in a
	 * drain): said at once, then after longer and longer pauses, up to an
	 * hour */
	bool awaits_database = false;
	clock_type::time_point database_awaited_since{};
	clock_type::time_point database_awaited_said{};
	/* the cause of the failure logged last for each target, this run of
	 * failures: a cause that changes is logged again */
	std::map<std::string, std::string> failure_logged;
	bool key_doubt_said = false; /* that its batch keys never repeat, while they do not */
	/* failures that came again run after run: each shown once, then at most
	 * once a minute, with how many were withheld between */
	struct repeated_failure {
		std::string text;
		clock_type::time_point shown;
		size_t withheld = 0;
	};
	std::vector<repeated_failure> repeats;
	/* what the plug-in handed over in its current run: the batch as a JSON
	 * line (its memory kept from batch to batch) and its rows */
	std::string batch;
	bool ndjson = false;              /* the batch a row a line, not an array */
	std::vector<row_field> fields;    /* what each row gains after its own */
	bool fields_name_the_key = false; /* one of them holds {batch_key} */
	size_t batch_rows = 0;
	bool has_batch = false;
	/* the host's heartbeat, when this instance sends it: when the next is
	 * due, and the output that POSTs it to --heartbeat-url (made at the
	 * first) */
	std::chrono::seconds heartbeat_every{0}; /* 0: none */
	clock_type::time_point next_heartbeat{};
	std::unique_ptr<ds_host::output> heartbeat_out;
	bool heartbeat_in_flight = false;
	std::string heartbeat_failure_said; /* the cause of the last failure, logged */
	/* --max-batch-bytes: a larger batch goes in parts (cut), as does one
	 * the peer takes none so large of; what was said of it once */
	size_t max_batch_bytes = 0;
	batch_cut cut;
	bool big_row_said = false;     /* a row larger than the cap goes alone */
	bool halving_said = false;     /* parts too large for the peer are halved */
	bool ids_doubt_said = false;   /* its rows' IDs could not be read */
	bool cut_failure_said = false; /* its file of parts delivered cannot be written */

	const std::string &name() const { return config->name(); }
};

// A line of the host's about an instance, through the logging library:
// "ds-host: instance 'NAME': " and the text.
void instance_log(const instance &in, int level, const char *format, ...)
	__attribute__((format(printf, 3, 4)));

// How often a failure that repeats every run is shown again.
constexpr std::chrono::seconds repeat_shown_every(60);

// Says how many repeats of the instance's failures were withheld, and
// forgets them: its run of failures is over.
void end_repeated_failures(instance &in);

// The cache directory, made when missing.
void prepare_cache_directory();

// The instance of a configuration: its lock taken (unless take_lock is
// false: a reload's successor gets its predecessor's), its output made and
// claimed, its private state zero-filled; config_error when it cannot be.
std::unique_ptr<instance> make_instance(const ds_plugin &plugin,
					std::unique_ptr<instance_config> config,
					bool take_lock = true);

// The same for each; none is made unless all can be.
std::vector<std::unique_ptr<instance>>
make_instances(const ds_plugin &plugin, std::vector<std::unique_ptr<instance_config>> configs);

} // namespace ds_host
