/* The life of an instance: init, delivery status, deinit. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "platform/blob_api.h"
#include "platform/norv_logger.h"
#include "plugin/counted_failure.h"
#include "plugin/filter_clause.h"
#include "plugin/filter_type.h"
#include "plugin/scan_table.h"
#include "plugin/wifiscan.h"
#include "progress/id_cache.h"
#include "util/format_text.h"
#include "util/owned.h"

namespace {

const char cache_path_format[] = "/var/run/ds/%s_%s";
const char plugin_name[] = "wifiscan";

wifiscan_state *state_of(ds_instance *instance)
{
	return static_cast<wifiscan_state *>(instance->priv);
}

/* The name becomes part of a file name in the cache directory: it must
 * not lead out of it. */
bool instance_name_is_safe(const char *name)
{
	if (!name || !*name) {
		_log(NORV_LOG_ERROR, "Instance name is empty\n");
		return false;
	}
	// Without a slash the name stays a single path component. Only the exact names . and .. are
	// refused, so lan.1 passes.
	if (strchr(name, '/') || strcmp(name, ".") == 0 || strcmp(name, "..") == 0) {
		_log(NORV_LOG_ERROR, "Instance name '%s' is not a file name\n", name);
		return false;
	}
	return true;
}

} // namespace

// The private state is zero-filled before this runs, so after an early return the pointers not yet
// set are still NULL, which free and sqlite3_close in plugin_deinit accept.
extern "C" int plugin_init(ds_instance *instance)
{
	wifiscan_state *state = state_of(instance);
	if (!instance_name_is_safe(instance->name)) {
		state->cache_path = nullptr;
		_log(NORV_LOG_ERROR, "Failed to get cache file\n");
		return 1;
	}
	state->cache_path = format_text(cache_path_format, plugin_name, instance->name);
	if (!state->cache_path) {
		_log(NORV_LOG_ERROR, "Failed to allocate memory for cache file path\n");
		_log(NORV_LOG_ERROR, "Failed to get cache file\n");
		return 1;
	}
	const ds_config *config = instance->config;
	state->root_type = config->options[WIFI_OBJECT].value.boolean ? BLOBMSG_TYPE_TABLE
								      : BLOBMSG_TYPE_ARRAY;
	owned_sqlite_string clause(filter_clause_text(config, prepare_query));
	const char *clause_text = clause ? clause.get() : "";
	state->select_query = format_text(scan_select_format, clause_text);
	if (!state->select_query)
		return 1;
	// Both statements carry the same clause text and so the same parameter numbers, which lets
	// bind_filters serve either one.
	state->count_query = format_text(scan_count_format, clause_text);
	if (!state->count_query)
		return 1;
	return 0;
}

// Only a status of 0 confirms a batch. With last_id 40 and pending_id 55, status 0 moves last_id
// to 55 and writes 55 to the cache file, while status 1 is returned at once and last_id stays 40.
// The cache update's own result becomes the return value.
extern "C" int plugin_status(ds_instance *instance, int status)
{
	wifiscan_state *state = state_of(instance);
	_log(NORV_LOG_TRACE, "Status got from output plugin %d sent ID %d\n", status,
	     state->last_id);
	if (status != 0)
		return status;
	_log(NORV_LOG_TRACE, "Status  %d updating\n", status);
	state->last_id = state->pending_id;
	return ds_update_id_cache(state->cache_path, state->pending_id);
}

extern "C" int plugin_deinit(ds_instance *instance)
{
	wifiscan_state *state = state_of(instance);
	free(state->select_query);
	free(state->count_query);
	free(state->cache_path);
	// SQLite refuses to close a connection that still has unfinalized statements, so they must be
	// finalized before this point.
	sqlite3_close(state->db);
	// Frees the slot for another instance, and keeps a later instance at the same address from
	// inheriting this one's failure.
	forget_counted_failures(instance);
	return 0;
}
