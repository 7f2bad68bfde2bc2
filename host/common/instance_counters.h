// What the driver counts of each running instance, and the monitor shows
// (the progress line, the metrics file).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace ds_host {

// The counters of one running instance, kept by the driving loop.
struct instance_counters {
	size_t batches = 0, rows = 0, failed = 0;
	size_t set_aside = 0; /* batches refused for good, in the dead-letter file */
	std::string target;   /* where the next batch goes, as it may be shown */
	long consecutive_failures = 0;
	bool started = false;
	bool stopped = false; /* by failures */
	std::string last_error;
	bool delivered = false;
	std::chrono::steady_clock::time_point last_delivery{};
	double last_delivery_unix = 0; /* the same, in Unix time, for the metrics */
	size_t progress_not_saved = 0; /* confirmed deliveries the cache file did not take */
	bool saving_fails = false;     /* the last of them failed: logged once per run of them */
	int64_t failing_since = 0;     /* the first failed delivery of the current run, Unix time */
	bool held_by_rate = false;     /* its batches wait for its --max-rate */
};

} // namespace ds_host
