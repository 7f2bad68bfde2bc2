// ds-host: a development host for input plug-ins. It loads a plug-in, makes
// instances from configuration, drives them through the record's callbacks,
// hands every batch to an output and reports the outcome back.
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <sqlite3.h>
#include <stdarg.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "host/batch_json.h"
#include "host/command_line.h"
#include "host/host_config.h"
#include "host/host_log.h"
#include "host/instance_lock.h"
#include "host/instance_status.h"
#include "host/monitor.h"
#include "host/output.h"
#include "host/signals.h"
#include "platform/blob_api.h"
#include "platform/ds_host.h"
#include "platform/norv_logger.h"

namespace {

using namespace ds_host;
using clock_type = std::chrono::steady_clock;

const char cache_directory[] = "/var/run/ds";

// One running instance.
struct instance {
	std::unique_ptr<instance_config> config;
	output_choice output;
	std::unique_ptr<ds_host::output> out;
	std::vector<std::max_align_t> priv;
	ds_instance record{};
	instance_lock lock;
	/* batches, rows, failures; stopped by --max-failures; the last failure,
	 * the plug-in's or a delivery's */
	instance_counters counters;
	clock_type::time_point next_run{};
	size_t errors_in_run = 0;          /* failures the plug-in logged in its current run */
	int64_t last_saved_id = INT64_MIN; /* in the cache file after the last confirmed delivery */
	bool last_run_failed = false;      /* it logged a failure and handed nothing over */

	const std::string &name() const { return config->name(); }
};

// What the exported host functions talk to.
struct host_state {
	int registrations = 0;
	ds_plugin *plugin = nullptr;
	void *handle = nullptr;
	instance *running = nullptr; /* the instance whose callback runs */
	std::string batch;           /* its batch as a JSON line, if it handed one over */
	size_t batch_rows = 0;
	bool has_batch = false;
	bool debug = false;
};

host_state state;

std::string directory_of_executable()
{
	char path[PATH_MAX];
	ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
	if (n <= 0)
		return ".";
	path[n] = '\0';
	std::string text(path);
	size_t slash = text.rfind('/');
	return slash == std::string::npos ? "." : text.substr(0, slash);
}

std::string default_plugin_path()
{
	std::string dir = directory_of_executable();
	for (const std::string &candidate :
	     {dir + "/ds_input_wifiscan.so", dir + "/../lib/ds_input_wifiscan.so",
	      dir + "/../" CMAKE_INSTALL_LIBDIR_TEXT "/ds_input_wifiscan.so"}) {
		struct stat st;
		if (stat(candidate.c_str(), &st) == 0)
			return candidate;
	}
	return dir + "/ds_input_wifiscan.so";
}

ds_plugin &load_plugin(const std::string &path)
{
	// RTLD_NOW: a symbol the plug-in needs and no one supplies fails here, clearly
	void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
	if (!handle)
		throw config_error("cannot load plug-in '" + path + "': " + dlerror());
	state.handle = handle;
	if (state.registrations != 1 || !state.plugin)
		throw config_error("'" + path + "' is not an input plug-in: it registered " +
				   std::to_string(state.registrations) + " plug-in records");
	ds_plugin &p = *state.plugin;
	if (!p.config || !p.routine || !p.init || !p.deinit || !p.status || !p.name ||
	    p.priv_size > (1u << 20))
		throw config_error("'" + path + "' registered an incomplete plug-in record");
	return p;
}

std::string option_value_text(const ds_option &o)
{
	switch (o.kind) {
	case DS_OPTION_TEXT: return std::string("\"") + (o.value.text ? o.value.text : "") + "\"";
	case DS_OPTION_INTEGER: return std::to_string(o.value.integer);
	case DS_OPTION_BOOLEAN: return o.value.boolean ? "true" : "false";
	case DS_OPTION_SELECT: {
		for (const ds_select_item *c = o.choices; c && c->name; c++)
			if (c->value == o.value.integer)
				return std::string(c->name) + " (" + std::to_string(c->value) + ")";
		return std::to_string(o.value.integer);
	}
	case DS_OPTION_LIST: {
		if (o.count == 0) /* the block's default words are no list */
			return "[]";
		std::string text = "[";
		size_t rem = 0;
		blob_attr *pos = nullptr;
		int n = 0;
		blob_for_each_attr(pos, o.value.list, rem)
		{
			text += n++ ? ", " : "";
			if (blob_id(pos) == BLOBMSG_TYPE_STRING)
				text += std::string("\"") + blobmsg_get_string(pos) + "\"";
			else if (blob_id(pos) == BLOBMSG_TYPE_INT16)
				text += std::to_string(static_cast<int16_t>(blobmsg_get_u16(pos)));
			else if (blob_id(pos) == BLOBMSG_TYPE_INT32)
				text += std::to_string(static_cast<int32_t>(blobmsg_get_u32(pos)));
			else if (blob_id(pos) == BLOBMSG_TYPE_INT64)
				text += std::to_string(static_cast<int64_t>(blobmsg_get_u64(pos)));
			else
				text += blobmsg_get_u8(pos) ? "true" : "false";
		}
		return text + "]";
	}
	default: return "?";
	}
}

void describe(const ds_plugin &p)
{
	std::printf("%s %s: %s\n", p.name, p.version, p.description);
	std::printf("private state: %u bytes per instance\n\noptions:\n", p.priv_size);
	instance_config defaults(p, "describe", "describe");
	for (int i = 0; i < defaults.option_count(); i++) {
		const ds_option &o = defaults.option(i);
		std::printf("  %-20s %s", o.name, kind_name(o.kind));
		if (o.kind == DS_OPTION_LIST)
			std::printf(" of %s", blobmsg_type_name(o.element_type));
		if (o.kind == DS_OPTION_LIST)
			std::printf(", default empty");
		else
			std::printf(", default %s", option_value_text(o).c_str());
		if (o.min < o.max)
			std::printf(", range %lld..%lld", static_cast<long long>(o.min),
				    static_cast<long long>(o.max));
		std::printf("\n  %-20s %s\n", "", o.description ? o.description : "");
		for (const ds_select_item *c = o.choices; c && c->name; c++)
			std::printf("  %-20s   %d = %s (%s)\n", "", c->value, c->name,
				    c->label ? c->label : "");
	}
	std::printf("\noutput fields:\n");
	for (const ds_attr *a = p.attrs; a && a->name; a++)
		std::printf("  %-20s %-15s %s\n", a->name, blobmsg_type_name(a->type),
			    a->description);
	std::printf("\nds-host outputs (default: standard output):\n");
	for (size_t k = 0; k < output_kind_count; k++)
		std::printf("  %s %s (configuration file: \"%s\")\n", output_kinds[k].flag,
			    output_kinds[k].value_name, output_kinds[k].config_key);
}

/* The most entries a filter list may have: its clause holds one comparison
 * per entry, ORed, and SQLite refuses an expression tree deeper than its
 * limit (two levels go to the clause's own AND and parentheses). */
int max_list_entries()
{
	sqlite3 *db = nullptr;
	int depth = 1000, variables = 32766;
	if (sqlite3_open(":memory:", &db) == SQLITE_OK) {
		depth = sqlite3_limit(db, SQLITE_LIMIT_EXPR_DEPTH, -1);
		variables = sqlite3_limit(db, SQLITE_LIMIT_VARIABLE_NUMBER, -1);
	}
	sqlite3_close(db);
	if (depth <= 0) /* 0: no limit */
		depth = INT_MAX;
	return std::min(depth - 2, variables - 2);
}

/* Room for an instance name in the names of its files in the cache
 * directory: "<plugin>_<name>" and ".<plugin>_<name>.lock". */
size_t file_name_room(const ds_plugin &plugin)
{
	long name_max = pathconf(cache_directory, _PC_NAME_MAX);
	if (name_max <= 0)
		name_max = NAME_MAX;
	size_t used = 1 + std::strlen(plugin.name) + 1 + std::strlen(".lock");
	return static_cast<size_t>(name_max) > used ? static_cast<size_t>(name_max) - used : 0;
}

std::vector<std::unique_ptr<instance_config>> make_configs(const ds_plugin &plugin,
							   const options &o)
{
	std::vector<std::unique_ptr<instance_config>> configs;
	if (!o.config_file.empty())
		configs = load_config_file(plugin, o.config_file);
	else
		configs.push_back(std::make_unique<instance_config>(plugin, o.name, o.label));
	for (auto &c : configs)
		for (const auto &[name, value] : o.settings)
			c->set_text(name, value);
	int entries = max_list_entries();
	size_t room = file_name_room(plugin);
	for (auto &c : configs) {
		c->check_limits(room, entries);
		if (!c->output.kind)
			c->output = o.output;
	}
	return configs;
}

void print_check(const ds_plugin &plugin,
		 const std::vector<std::unique_ptr<instance_config>> &configs)
{
	std::printf("plug-in: %s %s\n", plugin.name, plugin.version);
	for (const auto &c : configs) {
		std::printf("\ninstance %s (label %s)\n", c->name().c_str(), c->label().c_str());
		for (int i = 0; i < c->option_count(); i++)
			std::printf("  %-20s %s\n", c->option(i).name,
				    option_value_text(c->option(i)).c_str());
		std::printf("  %-20s %s\n", "output", c->output.show().c_str());
	}
}

void prepare_cache_directory()
{
	if (mkdir("/var/run", 0755) != 0 && errno != EEXIST)
		throw config_error(std::string("cannot create /var/run: ") + std::strerror(errno));
	if (mkdir(cache_directory, 0755) != 0 && errno != EEXIST)
		throw config_error(std::string("cannot create the cache directory ") +
				   cache_directory + ": " + std::strerror(errno));
	struct stat st;
	if (stat(cache_directory, &st) != 0 || !S_ISDIR(st.st_mode))
		throw config_error(std::string("the cache directory ") + cache_directory +
				   " is not a directory");
}

std::vector<std::unique_ptr<instance>>
make_instances(const ds_plugin &plugin, std::vector<std::unique_ptr<instance_config>> configs,
	       const options &o)
{
	std::vector<std::unique_ptr<instance>> instances;
	for (auto &c : configs) {
		auto in = std::make_unique<instance>();
		pid_t holder = 0;
		std::string error;
		/* a name that is no file name has no files to guard: the plug-in refuses it */
		bool file_name = is_file_name(c->name());
		if (file_name && !in->lock.take(lock_path(cache_directory, plugin.name, c->name()),
						&holder, &error)) {
			if (!error.empty())
				throw config_error("instance '" + c->name() + "': " + error);
			throw config_error("instance '" + c->name() + "' is run by another host" +
					   (holder > 0 ? " (process " + std::to_string(holder) + ")"
						       : std::string()) +
					   "; one host at a time");
		}
		output_settings settings = o.outputs;
		settings.instance_name = c->name();
		in->output = c->output;
		in->out = c->output.make(settings);
		std::string refused = in->out->claim();
		if (!refused.empty())
			throw config_error("instance '" + c->name() + "': " + refused);
		in->priv.assign((plugin.priv_size + sizeof(std::max_align_t) - 1) /
						sizeof(std::max_align_t) +
					1,
				std::max_align_t{});
		std::memset(in->priv.data(), 0, in->priv.size() * sizeof(std::max_align_t));
		in->record.label = c->label().c_str();
		in->record.name = c->name().c_str();
		in->record.config = c->block();
		in->record.priv = in->priv.data();
		in->config = std::move(c);
		instances.push_back(std::move(in));
	}
	return instances;
}

/* Sleeps in short steps, so that SIGINT and SIGTERM end the wait and the
 * progress line and the metrics stay current. */
void sleep_until(clock_type::time_point until, monitor &watch)
{
	for (clock_type::time_point now = clock_type::now(); !stop_requested && now < until;
	     now = clock_type::now()) {
		watch.tick();
		std::this_thread::sleep_for(
			std::min<clock_type::duration>(until - now, std::chrono::milliseconds(50)));
	}
}

// How the host paces and ends its work.
struct pacing {
	std::chrono::milliseconds interval;
	std::chrono::milliseconds max_backoff;
	long max_failures; /* with --drain */
	bool drain;
	std::mt19937 random{static_cast<unsigned>(getpid())};

	/* Before retry k (1 for the first): --interval, then doubling up to
	 * --max-backoff, less up to a quarter of it at random so that several
	 * hosts do not retry in step. */
	std::chrono::milliseconds backoff(long failures)
	{
		long long delay = interval.count();
		for (long k = 1; k < failures && delay < max_backoff.count(); k++)
			delay *= 2;
		delay = std::min<long long>(delay, max_backoff.count());
		if (failures > 1 && delay >= 4)
			delay -= std::uniform_int_distribution<long long>(0, delay / 4)(random);
		return std::chrono::milliseconds(delay);
	}
};

// The last sent ID the instance's ID cache file holds (its bytes 8 to 15,
// big-endian), or INT64_MIN when it cannot be read.
int64_t saved_last_id(const std::string &cache)
{
	int fd = open(cache.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
	if (fd < 0)
		return INT64_MIN;
	unsigned char bytes[8];
	bool read = pread(fd, bytes, sizeof(bytes), 8) == static_cast<ssize_t>(sizeof(bytes));
	close(fd);
	uint64_t value = 0;
	for (unsigned char byte : bytes)
		value = value << 8 | byte;
	return read ? static_cast<int64_t>(value) : INT64_MIN;
}

// A confirmed delivery moves the saved last ID up; when it did not, the
// plug-in keeps the new ID in memory, but a restart would deliver again.
void check_progress_saved(instance &in, const std::string &cache, int64_t before)
{
	int64_t after = saved_last_id(cache);
	if (after != INT64_MIN && after > before) {
		in.counters.saving_fails = false;
		in.last_saved_id = after;
		return;
	}
	in.counters.progress_not_saved++;
	int64_t kept = in.last_saved_id != INT64_MIN ? in.last_saved_id : before;
	if (!in.counters.saving_fails)
		_log(NORV_LOG_ERROR,
		     "ds-host: instance '%s': progress could not be saved to %s: after a restart "
		     "rows after ID %lld will be delivered again\n",
		     in.name().c_str(), cache.c_str(),
		     static_cast<long long>(kept != INT64_MIN ? kept : 0));
	in.counters.saving_fails = true;
}

// One run of an instance and the delivery of what it handed over; true
// when a batch was delivered.
bool run_once(const ds_plugin &plugin, instance &in, pacing &pace)
{
	clock_type::time_point now = clock_type::now();
	state.running = &in;
	state.has_batch = false;
	in.errors_in_run = 0;
	plugin.routine(&in.record); /* whether more wait shows in the next run */
	state.running = nullptr;
	if (!state.has_batch) {
		in.last_run_failed = in.errors_in_run > 0;
		in.next_run = now + (pace.drain ? std::chrono::milliseconds(0) : pace.interval);
		return false;
	}
	in.last_run_failed = false;
	delivery_result result = in.out->deliver(state.batch);
	std::string cache = cache_path(cache_directory, plugin.name, in.name());
	int64_t saved_before = result.status == 0 ? saved_last_id(cache) : 0;
	state.running = &in;
	plugin.status(&in.record, result.status);
	state.running = nullptr;
	if (result.status == 0)
		check_progress_saved(in, cache, saved_before);
	if (result.status == 0) {
		if (in.counters.consecutive_failures > 0)
			_log(NORV_LOG_NOTICE,
			     "ds-host: instance '%s': delivered again after %ld failed "
			     "deliveries\n",
			     in.name().c_str(), in.counters.consecutive_failures);
		in.counters.consecutive_failures = 0;
		in.counters.batches++;
		in.counters.rows += state.batch_rows;
		in.counters.delivered = true;
		in.counters.last_delivery = clock_type::now();
		in.next_run = now;
		return true;
	}
	in.counters.failed++;
	in.counters.consecutive_failures++;
	in.counters.last_error = result.error.empty() ? "delivery failed" : result.error;
	/* once per run of failures; the summary and the recovery say the rest */
	if (in.counters.consecutive_failures == 1)
		_log(NORV_LOG_ERROR,
		     "ds-host: instance '%s': delivery to %s failed: %s; retrying\n",
		     in.name().c_str(), in.output.show().c_str(), in.counters.last_error.c_str());
	if (pace.drain && in.counters.consecutive_failures >= pace.max_failures) {
		in.counters.stopped = true;
		return false;
	}
	std::chrono::milliseconds pause = pace.backoff(in.counters.consecutive_failures);
	if (result.retry_after_ms >= 0)
		pause = std::max(pause, std::min(std::chrono::milliseconds(result.retry_after_ms),
						 pace.max_backoff));
	in.next_run = clock_type::now() + pause;
	return false;
}

void drive(const ds_plugin &plugin, std::vector<std::unique_ptr<instance>> &instances, pacing &pace,
	   monitor &watch)
{
	for (;;) {
		watch.tick();
		if (stop_requested)
			return;
		clock_type::time_point now = clock_type::now();
		bool delivered = false;
		bool waiting_to_retry = false;
		clock_type::time_point next = now + pace.interval;
		for (auto &in : instances) {
			if (!in->counters.started || in->counters.stopped || stop_requested)
				continue;
			if (in->next_run <= now)
				delivered |= run_once(plugin, *in, pace);
			if (in->counters.stopped)
				continue;
			if (in->counters.consecutive_failures > 0)
				waiting_to_retry = true;
			next = std::min(next, in->next_run);
		}
		bool active = std::any_of(instances.begin(), instances.end(), [](const auto &in) {
			return in->counters.started && !in->counters.stopped;
		});
		if (!active || (pace.drain && !delivered && !waiting_to_retry))
			return;
		if (!delivered)
			sleep_until(next, watch);
	}
}

plugin_functions find_plugin_functions()
{
	plugin_functions f;
	f.prepare_query = dlsym(state.handle, "prepare_query");
	f.filters_to_query = dlsym(state.handle, "filters_to_query");
	f.open_db = dlsym(state.handle, "ds_open_db");
	f.get_db_id = dlsym(state.handle, "ds_get_db_id");
	f.read_id_cache = dlsym(state.handle, "ds_read_id_cache");
	return f;
}

int show_status(const ds_plugin &plugin, const options &o)
{
	if (std::strcmp(plugin.name, "wifiscan") != 0)
		throw config_error(std::string("status knows the wifiscan plug-in, not ") +
				   plugin.name);
	std::vector<std::unique_ptr<instance_config>> configs = make_configs(plugin, o);
	plugin_functions functions = find_plugin_functions();
	int64_t now = static_cast<int64_t>(time(nullptr));
	bool all_read = true;
	bool first = true;
	for (const auto &c : configs) {
		instance_status s = read_instance_status(plugin, functions, *c, cache_directory);
		all_read &= s.readable;
		std::string text = o.json ? status_json(s, now) + "\n" : status_text(s, now);
		std::printf("%s%s", !o.json && !first ? "\n" : "", text.c_str());
		first = false;
	}
	return all_read ? exit_done : exit_failed;
}

/* Deinitializes every instance, prints the summary and says which instance
 * failed and why; the exit status. */
int finish(const ds_plugin &plugin, std::vector<std::unique_ptr<instance>> &instances,
	   const options &o, clock_type::time_point begin)
{
	size_t batches = 0, rows = 0, failed = 0;
	int status = exit_done;
	for (auto &in : instances) {
		if (in->counters.started)
			plugin.deinit(&in->record);
		batches += in->counters.batches;
		rows += in->counters.rows;
		failed += in->counters.failed;
	}
	double seconds = std::chrono::duration<double>(clock_type::now() - begin).count();
	host_message(
		"ds-host: %zu batches, %zu rows delivered, %zu deliveries failed, %.3f seconds\n",
		batches, rows, failed, seconds);
	for (auto &in : instances) {
		const char *name = in->name().c_str();
		if (!in->counters.started) {
			host_message("ds-host: instance '%s' could not start\n", name);
			status = exit_failed;
		} else if (in->counters.stopped) {
			host_message("ds-host: instance '%s' stopped after %ld failed deliveries "
				     "in a row: %s\n",
				     name, in->counters.consecutive_failures,
				     one_line(in->counters.last_error).c_str());
			status = exit_failed;
		} else if (o.drain && !stop_requested && in->last_run_failed) {
			host_message("ds-host: instance '%s' could not run: %s\n", name,
				     one_line(in->counters.last_error).c_str());
			status = exit_failed;
		}
	}
	return status;
}

int run(const options &o)
{
	ds_plugin &plugin =
		load_plugin(o.plugin_path.empty() ? default_plugin_path() : o.plugin_path);
	if (o.command == host_command::describe) {
		describe(plugin);
		return exit_done;
	}
	if (o.command == host_command::status)
		return show_status(plugin, o);

	// Everything is checked before any callback runs or any file is touched.
	std::vector<std::unique_ptr<instance_config>> configs = make_configs(plugin, o);
	if (o.check) {
		print_check(plugin, configs);
		return exit_done;
	}
	prepare_cache_directory();
	std::vector<std::unique_ptr<instance>> instances =
		make_instances(plugin, std::move(configs), o);

	install_signal_handlers();
	for (auto &in : instances) {
		state.running = in.get();
		in->counters.started = plugin.init(&in->record) == 0;
		state.running = nullptr;
		if (!in->counters.started)
			_log(NORV_LOG_ERROR, "ds-host: instance '%s' failed to start\n",
			     in->name().c_str());
	}

	/* an idle database, or a failing peer, is asked at most every 10 ms */
	const long floor_ms = 10;
	pacing pace{
		std::chrono::milliseconds(std::max(o.interval_ms, floor_ms)),
		std::chrono::milliseconds(std::max({o.max_backoff_ms, o.interval_ms, floor_ms})),
		o.max_failures, o.drain};
	bool progress =
		o.progress == "always" || (o.progress == "auto" && standard_error_is_terminal());
	monitor watch(plugin, find_plugin_functions(), cache_directory, progress, o.metrics_file,
		      o.metrics_interval_s);
	for (auto &in : instances)
		watch.watch(in->config.get(), &in->counters);
	hooks().before_output = [&watch] { watch.clear(); };
	auto begin = clock_type::now();
	drive(plugin, instances, pace, watch);
	watch.finish();
	hooks().before_output = nullptr;

	return finish(plugin, instances, o, begin);
}

} // namespace

extern "C" {

int ds_register_plugin(ds_plugin *plugin)
{
	state.registrations++;
	state.plugin = plugin;
	return 0;
}

int ds_plugin_set_data(ds_instance *instance, struct blob_attr *root)
{
	if (!state.running || instance != &state.running->record || !root)
		return -1;
	// copied now: the plug-in frees its buffer once the call returns; the
	// text keeps its memory from batch to batch
	state.batch.clear();
	append_batch_json(state.batch, root);
	state.batch += '\n';
	int type = static_cast<int>(blob_id(root));
	state.batch_rows = 1;
	if (type == BLOBMSG_TYPE_ARRAY) {
		state.batch_rows = 0;
		size_t rem = 0;
		blob_attr *pos = nullptr;
		blob_for_each_attr(pos, root, rem) state.batch_rows++;
	}
	state.has_batch = true;
	return 0;
}

void ds_debug_blob(const char *function, int line, struct blob_attr *root)
{
	if (state.debug && root)
		host_message("debug: %s:%d: %s", function, line, batch_line(root).c_str());
}
}

/* A message of the plug-in, by the instance whose callback runs: a failure
 * marks its run as failed, and its text is what the summary gives. */
void note_message(int level, const char *text)
{
	if (!state.running || level < NORV_LOG_ERROR)
		return;
	state.running->errors_in_run++;
	std::string line = text;
	while (!line.empty() && line.back() == '\n')
		line.pop_back();
	state.running->counters.last_error = line;
}

int main(int argc, char **argv)
{
	hooks().note = note_message;
	try {
		options o = parse_command_line(argc, argv);
		state.debug = o.debug;
		return run(o);
	} catch (const usage_error &e) {
		host_message("ds-host: %s\n", e.what());
		return exit_usage;
	} catch (const config_error &e) {
		host_message("ds-host: %s\n", e.what());
		return exit_usage;
	} catch (const std::exception &e) {
		host_message("ds-host: %s\n", one_line(e.what()).c_str());
		return exit_failed;
	}
}
