// ds-host: a development host for input plug-ins. It loads a plug-in, makes
// instances from configuration, drives them through the record's callbacks,
// hands every batch to an output and reports the outcome back.
#include <dlfcn.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/host_config.h"
#include "host/output.h"
#include "platform/blob_api.h"
#include "platform/ds_host.h"
#include "platform/norv_logger.h"

namespace {

using namespace ds_host;

constexpr int exit_usage = 2;
const char cache_directory[] = "/var/run/ds";

// What the exported host functions talk to.
struct host_state {
	int registrations = 0;
	ds_plugin *plugin = nullptr;
	const ds_instance *running = nullptr; // the instance whose routine runs
	std::string batch;                    // its batch as a JSON line, if it handed one over
	size_t batch_rows = 0;
	bool has_batch = false;
	bool debug = false;
};

host_state state;
volatile sig_atomic_t stop_requested = 0;

void request_stop(int) { stop_requested = 1; }

struct usage_error : std::runtime_error {
	explicit usage_error(const std::string &what) : std::runtime_error(one_line(what)) {}
};

const char usage_text[] =
	R"(usage: ds-host [--plugin PATH] [--name NAME] [--label LABEL] [-o NAME=VALUE]...
               [--config FILE] [--drain] [--interval MS] [--debug]
               [--output-file PATH | --exec CMD]
       ds-host describe [--plugin PATH]

Loads an input plug-in, runs its instances and delivers their batches, one
JSON document a line. Progress is committed through the plug-in's status
callback only after a delivery succeeded; the plug-in keeps it in its ID
cache file under /var/run/ds/ (created when missing).

  --plugin PATH       the plug-in shared object (default: ds_input_wifiscan.so
                      beside ds-host, or in ../lib)
  --name NAME         the instance name, part of its cache file (default: 1)
  --label LABEL       the tag of the instance's repeated messages (default: the name)
  -o NAME=VALUE       sets an option of the plug-in; repeat it for each entry
                      of a list option (ds-host describe lists the options)
  --config FILE       instances from a JSON file instead of --name/-o:
                      {"instances": [{"name": "lan", "label": "lan",
                        "options": {"wifi_db": "/tmp/wifi_scan_db",
                                    "wifi_filter": "mac",
                                    "wifi_filter_mac": ["02:11:22:33:44:55"]},
                        "output_file": "/tmp/lan.jsonl"}]}
                      -o options then apply to every instance of the file
  --drain             run until no instance hands anything over, then exit 0
                      (default: follow the database, polling at --interval)
  --interval MS       pause when nothing waits, or after a failed delivery
                      (default: 1000)
  --output-file PATH  append each batch to PATH, synced before it counts as delivered
  --exec CMD          run CMD (with /bin/sh) for each batch, the batch on its
                      standard input; exit status 0 means delivered (its own
                      output goes to standard error)
  --debug             print each batch handed over on standard error
  --help              this text

Examples:
  ds-host --drain -o wifi_db=/tmp/scan.db -o wifi_segments=64
  ds-host -o wifi_db=/tmp/scan.db -o wifi_filter=mac \
          -o wifi_filter_mac=02:11:22:33:44:55 -o wifi_filter_mac=02:66:77:88:99:aa
  ds-host -o wifi_db=/tmp/scan.db --exec 'curl -sf -X POST --data-binary @- http://collector/scan'
  ds-host describe

Exit status: 0 done, 1 no instance could start, 2 bad command line or configuration.
)";

struct options {
	bool describe = false;
	std::string plugin_path;
	std::string name = "1";
	std::string label;
	std::vector<std::pair<std::string, std::string>> settings;
	std::string config_file;
	bool drain = false;
	long interval_ms = 1000;
	std::string output_file;
	std::string exec;
	bool debug = false;
};

std::string value_after(int argc, char **argv, int &i)
{
	if (i + 1 >= argc)
		throw usage_error(std::string("option ") + argv[i] + " needs a value");
	return argv[++i];
}

options parse_command_line(int argc, char **argv)
{
	options o;
	int i = 1;
	if (argc > 1 && std::string(argv[1]) == "describe") {
		o.describe = true;
		i = 2;
	}
	for (; i < argc; i++) {
		std::string arg = argv[i];
		if (arg == "--help" || arg == "-h") {
			std::fputs(usage_text, stdout);
			std::exit(0);
		} else if (arg == "--plugin") {
			o.plugin_path = value_after(argc, argv, i);
		} else if (o.describe) {
			throw usage_error("describe takes only --plugin, not " + arg);
		} else if (arg == "--name") {
			o.name = value_after(argc, argv, i);
		} else if (arg == "--label") {
			o.label = value_after(argc, argv, i);
		} else if (arg == "-o" || arg == "--option") {
			std::string setting = value_after(argc, argv, i);
			size_t eq = setting.find('=');
			if (eq == std::string::npos || eq == 0)
				throw usage_error("-o expects NAME=VALUE, got '" + setting + "'");
			o.settings.emplace_back(setting.substr(0, eq), setting.substr(eq + 1));
		} else if (arg == "--config") {
			o.config_file = value_after(argc, argv, i);
		} else if (arg == "--drain") {
			o.drain = true;
		} else if (arg == "--interval") {
			std::string text = value_after(argc, argv, i);
			char *end = nullptr;
			errno = 0;
			o.interval_ms = std::strtol(text.c_str(), &end, 10);
			if (errno || text.empty() || *end || o.interval_ms < 0 ||
			    o.interval_ms > 86400000)
				throw usage_error(
					"--interval expects milliseconds (0..86400000), got '" +
					text + "'");
		} else if (arg == "--output-file") {
			o.output_file = value_after(argc, argv, i);
		} else if (arg == "--exec") {
			o.exec = value_after(argc, argv, i);
		} else if (arg == "--debug") {
			o.debug = true;
		} else {
			throw usage_error("unknown argument '" + arg + "' (see ds-host --help)");
		}
	}
	if (!o.output_file.empty() && !o.exec.empty())
		throw usage_error("give --output-file or --exec, not both");
	if (o.label.empty())
		o.label = o.name;
	return o;
}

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
	if (state.registrations != 1 || !state.plugin)
		throw config_error("'" + path + "' is not an input plug-in: it registered " +
				   std::to_string(state.registrations) + " plug-in records");
	ds_plugin &p = *state.plugin;
	if (!p.config || !p.routine || !p.init || !p.deinit || !p.status ||
	    p.priv_size > (1u << 20))
		throw config_error("'" + path + "' registered an incomplete plug-in record");
	return p;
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
		switch (o.kind) {
		case DS_OPTION_TEXT:
			std::printf(", default \"%s\"", o.value.text ? o.value.text : "");
			break;
		case DS_OPTION_INTEGER: std::printf(", default %d", o.value.integer); break;
		case DS_OPTION_BOOLEAN:
			std::printf(", default %s", o.value.boolean ? "true" : "false");
			break;
		case DS_OPTION_SELECT: {
			const char *chosen = "?";
			for (const ds_select_item *c = o.choices; c && c->name; c++)
				if (c->value == o.value.integer)
					chosen = c->name;
			std::printf(", default %s (%d)", chosen, o.value.integer);
			break;
		}
		case DS_OPTION_LIST: std::printf(", default empty"); break;
		}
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
}

// One running instance.
struct instance {
	std::unique_ptr<instance_config> config;
	std::unique_ptr<output> out;
	std::vector<std::max_align_t> priv;
	ds_instance record{};
	bool started = false;
};

/* Sleeps in short steps, so that SIGINT and SIGTERM end the wait. */
void sleep_interrupted(long ms)
{
	using clock = std::chrono::steady_clock;
	const clock::time_point until = clock::now() + std::chrono::milliseconds(ms);
	for (clock::time_point now = clock::now(); !stop_requested && now < until;
	     now = clock::now())
		std::this_thread::sleep_for(
			std::min<clock::duration>(until - now, std::chrono::milliseconds(50)));
}

int run(const options &o)
{
	ds_plugin &plugin =
		load_plugin(o.plugin_path.empty() ? default_plugin_path() : o.plugin_path);
	if (o.describe) {
		describe(plugin);
		return 0;
	}

	// Everything is checked before any callback runs or any file is touched.
	std::vector<std::unique_ptr<instance_config>> configs;
	if (!o.config_file.empty()) {
		configs = load_config_file(plugin, o.config_file);
	} else {
		configs.push_back(std::make_unique<instance_config>(plugin, o.name, o.label));
	}
	for (auto &c : configs)
		for (const auto &[name, value] : o.settings)
			c->set_text(name, value);

	if (mkdir("/var/run", 0755) != 0 && errno != EEXIST)
		throw config_error(std::string("cannot create /var/run: ") + std::strerror(errno));
	if (mkdir(cache_directory, 0755) != 0 && errno != EEXIST)
		throw config_error(std::string("cannot create the cache directory ") +
				   cache_directory + ": " + std::strerror(errno));
	struct stat st;
	if (stat(cache_directory, &st) != 0 || !S_ISDIR(st.st_mode))
		throw config_error(std::string("the cache directory ") + cache_directory +
				   " is not a directory");

	std::vector<std::unique_ptr<instance>> instances;
	for (auto &c : configs) {
		auto in = std::make_unique<instance>();
		std::string file = !c->output_file.empty() ? c->output_file : o.output_file;
		std::string command =
			!c->exec.empty() ? c->exec : (c->output_file.empty() ? o.exec : "");
		in->out = !file.empty() && command.empty() ? make_file_output(file)
			  : !command.empty()               ? make_exec_output(command)
							   : make_stdout_output();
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

	signal(SIGPIPE, SIG_IGN);
	struct sigaction action {};
	action.sa_handler = request_stop;
	sigaction(SIGINT, &action, nullptr);
	sigaction(SIGTERM, &action, nullptr);

	int started = 0;
	for (auto &in : instances) {
		in->started = plugin.init(&in->record) == 0;
		if (!in->started)
			_log(NORV_LOG_ERROR, "ds-host: instance '%s' failed to start\n",
			     in->config->name().c_str());
		started += in->started;
	}

	auto begin = std::chrono::steady_clock::now();
	size_t batches = 0, rows = 0, failed = 0;
	while (started && !stop_requested) {
		bool handed_over = false;
		bool any_failed = false;
		for (auto &in : instances) {
			if (!in->started || stop_requested)
				continue;
			state.running = &in->record;
			state.has_batch = false;
			plugin.routine(&in->record); /* whether more wait shows in the next round */
			state.running = nullptr;
			if (!state.has_batch)
				continue;
			handed_over = true;
			int status = in->out->deliver(state.batch);
			plugin.status(&in->record, status);
			if (status == 0) {
				batches++;
				rows += state.batch_rows;
			} else {
				failed++;
				any_failed = true;
			}
		}
		if (o.drain && !handed_over)
			break;
		/* at once after a delivery; a pause when nothing came or a delivery failed */
		if (any_failed || !handed_over)
			sleep_interrupted(o.interval_ms);
	}

	for (auto &in : instances)
		if (in->started)
			plugin.deinit(&in->record);
	double seconds =
		std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
	std::fprintf(
		stderr,
		"ds-host: %zu batches, %zu rows delivered, %zu deliveries failed, %.3f seconds\n",
		batches, rows, failed, seconds);
	return started ? 0 : 1;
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
	if (instance != state.running || !root)
		return -1;
	// copied now: the plug-in frees its buffer once the call returns
	state.batch = batch_line(root);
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
		std::fprintf(stderr, "debug: %s:%d: %s", function, line, batch_line(root).c_str());
}
}

int main(int argc, char **argv)
{
	try {
		options o = parse_command_line(argc, argv);
		state.debug = o.debug;
		return run(o);
	} catch (const usage_error &e) {
		std::fprintf(stderr, "ds-host: %s\n", e.what());
		return exit_usage;
	} catch (const config_error &e) {
		std::fprintf(stderr, "ds-host: %s\n", e.what());
		return exit_usage;
	} catch (const std::exception &e) {
		std::fprintf(stderr, "ds-host: %s\n", one_line(e.what()).c_str());
		return 1;
	}
}
