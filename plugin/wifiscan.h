/* The wifiscan plug-in's own declarations, shared by its files. */
#ifndef WIFISCAN_H
#define WIFISCAN_H

#include <sqlite3.h>
#include <stdint.h>

#include "platform/ds_export.h"
#include "platform/ds_host.h"

/* Options by their position in the configuration block. */
enum wifi_option {
	WIFI_DB = 0,
	WIFI_SEGMENTS = 1,
	WIFI_OBJECT = 2,
	WIFI_FILTER = 3,
	WIFI_FILTER_NAME = 4,
	WIFI_FILTER_MAC = 5,
	WIFI_FILTER_SIGNAL = 6,
	WIFI_OPTION_COUNT = 7,
};

/* Private state of one instance; the host allocates it zero-filled. */
struct wifiscan_state {
	sqlite3 *db;        /* the open scan database; NULL while none is open */
	int32_t last_id;    /* highest row ID confirmed as delivered */
	int32_t pending_id; /* highest row ID of the batch last handed over */
	int32_t root_type;  /* BLOBMSG_TYPE_ARRAY or BLOBMSG_TYPE_TABLE */
	char *select_query; /* asprintf text: the statement that selects a batch */
	char *count_query;  /* asprintf text: the statement that counts waiting rows */
	char *cache_path;   /* asprintf text: the instance's ID cache file */
};

extern "C" {
DS_EXPORT extern const ds_attr wifi_attr[7];

int plugin_init(ds_instance *instance);
int plugin_deinit(ds_instance *instance);
int plugin_status(ds_instance *instance, int status);
int routine(ds_instance *instance);
}

#endif
