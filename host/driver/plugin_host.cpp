#include "host/driver/plugin_host.h"

#include <dlfcn.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <type_traits>

#include "host/common/batch_json.h"
#include "host/common/host_log.h"
#include "host/common/text.h"
#include "platform/blob_api.h"
#include "platform/norv_logger.h"

namespace ds_host {

namespace {

// What the exported host functions talk to.
struct host_state {
	int registrations = 0;
	ds_plugin *plugin = nullptr;
	void *handle = nullptr;
	plugin_functions functions;  /* looked up once, when it is loaded */
	instance *running = nullptr; /* the instance whose callback runs */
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

/* A message of the plug-in, by the instance whose callback runs. */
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

/* A failure of the running instance that came before: withheld, counted,
 * and shown again once a minute with the count. */
bool shown_message(int level, const char *text)
{
	instance *in = state.running;
	if (!in || level < NORV_LOG_ERROR)
		return true;
	clock_type::time_point now = clock_type::now();
	for (instance::repeated_failure &r : in->repeats) {
		if (r.text != text)
			continue;
		if (now - r.shown < repeat_shown_every) {
			r.withheld++;
			return false;
		}
		if (r.withheld > 0)
			host_message("ds-host: instance '%s': the failure below came %s "
				     "since it was shown\n",
				     one_line(in->name()).c_str(),
				     counted(r.withheld, "more time", "more times").c_str());
		r.withheld = 0;
		r.shown = now;
		return true;
	}
	/* a bounded memory: a failure whose text changes every run is never a repeat */
	if (in->repeats.size() >= 16) {
		const instance::repeated_failure &oldest = in->repeats.front();
		if (oldest.withheld > 0)
			host_message("ds-host: instance '%s': %s since it was shown: %s\n",
				     one_line(in->name()).c_str(),
				     counted(oldest.withheld, "more time", "more times").c_str(),
				     one_line(oldest.text.substr(
						      0, oldest.text.find_last_not_of('\n') + 1))
					     .c_str());
		in->repeats.erase(in->repeats.begin());
	}
	in->repeats.push_back({text, now, 0});
	return true;
}

} // namespace

void end_repeated_failures(instance &in)
{
	/* the messages of one failure (the plug-in's two lines of a missing
	 * database) came as often: one line says so for all of them */
	for (size_t i = 0; i < in.repeats.size();) {
		size_t withheld = in.repeats[i].withheld;
		std::string texts;
		size_t end = i;
		for (; end < in.repeats.size() && in.repeats[end].withheld == withheld; end++) {
			std::string text = in.repeats[end].text;
			while (!text.empty() && text.back() == '\n')
				text.pop_back();
			texts += (texts.empty() ? "" : "; ") + one_line(text);
		}
		if (withheld > 0)
			host_message("ds-host: instance '%s': %s since %s shown: %s\n",
				     one_line(in.name()).c_str(),
				     counted(withheld, "more time", "more times").c_str(),
				     end - i == 1 ? "it was" : "they were", texts.c_str());
		i = end;
	}
	in.repeats.clear();
}

namespace {

plugin_functions find_plugin_functions(void *handle)
{
	plugin_functions f;
	/* the one place that turns a symbol into a function of its declared type */
	auto find = [handle](auto &function, const char *name) {
		function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(
			dlsym(handle, name));
	};
	find(f.prepare_query, "prepare_query");
	find(f.filters_to_query, "filters_to_query");
	find(f.open_db, "ds_open_db");
	find(f.get_db_id, "ds_get_db_id");
	find(f.read_id_cache, "ds_read_id_cache");
	return f;
}

} // namespace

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
	state.functions = find_plugin_functions(handle);
	return p;
}

const plugin_functions &loaded_plugin_functions() { return state.functions; }

std::string default_plugin_path()
{
	std::string dir = directory_of_executable();
	for (const std::string &candidate :
	     {dir + "/ds_input_wifiscan.so", dir + "/../lib/ds_input_wifiscan.so",
	      dir + "/../" WIFISCAN_LIBRARY_DIR_TEXT "/ds_input_wifiscan.so"}) {
		struct stat st;
		if (stat(candidate.c_str(), &st) == 0)
			return candidate;
	}
	return dir + "/ds_input_wifiscan.so";
}

callback_scope::callback_scope(instance &in) { state.running = &in; }

callback_scope::~callback_scope() { state.running = nullptr; }

void print_debug_batches(bool on) { state.debug = on; }

void note_plugin_messages()
{
	hooks().note = note_message;
	hooks().shown = shown_message;
}

} // namespace ds_host

extern "C" {

using namespace ds_host;

int ds_register_plugin(ds_plugin *plugin)
{
	state.registrations++;
	state.plugin = plugin;
	return 0;
}

int ds_plugin_set_data(ds_instance *record, struct blob_attr *root)
{
	instance *in = state.running;
	if (!in || record != &in->record || !root)
		return -1;
	// copied now: the plug-in frees its buffer once the call returns
	in->batch.clear();
	if (in->ndjson) {
		append_batch_rows(in->batch, root, &in->fields);
	} else {
		append_batch_json(in->batch, root, &in->fields);
		in->batch += '\n';
	}
	int type = static_cast<int>(blob_id(root));
	in->batch_rows = 1;
	if (type == BLOBMSG_TYPE_ARRAY) {
		in->batch_rows = 0;
		size_t rem = 0;
		blob_attr *pos = nullptr;
		blob_for_each_attr(pos, root, rem) in->batch_rows++;
	}
	in->has_batch = true;
	return 0;
}

void ds_debug_blob(const char *function, int line, struct blob_attr *root)
{
	if (state.debug && root)
		host_message("debug: %s:%d: %s", function, line, batch_line(root).c_str());
}
}
