/*
 * Host plug-in interface: the records the host and an input plug-in share,
 * and the functions the host supplies.
 *
 * Layouts are those of the 32-bit little-endian router target (pointers and
 * plain integers 4 bytes, 64-bit integers aligned to 8); the structures are
 * written naturally, so a 64-bit build gets the same fields with wider
 * pointers. The offsets are checked where the plug-in defines its tables.
 */
#ifndef DS_HOST_H
#define DS_HOST_H

#include <stdint.h>

#include "platform/norv_logger.h"

#ifdef __cplusplus
extern "C" {
#endif

struct blob_attr;
struct ds_instance;

/* Option kinds, as held in ds_option.kind. */
enum ds_option_kind {
	DS_OPTION_INTEGER = 0,
	DS_OPTION_BOOLEAN = 3,
	DS_OPTION_TEXT = 4,
	DS_OPTION_LIST = 5,
	DS_OPTION_SELECT = 7,
};

/* One row of a select option's choice table; a row of zeros ends it. */
typedef struct ds_select_item {
	const char *name;  /* the word a configuration uses */
	const char *label; /* the text a user interface shows */
	int32_t value;     /* what the option's value holds when chosen */
} ds_select_item;

/* One output field of a plug-in; a row of zeros ends the table. */
typedef struct ds_attr {
	const char *name;
	const char *description;
	int32_t type; /* blobmsg type of the field */
	uint32_t reserved[2];
} ds_attr;

/* The value of an option, by kind. */
typedef union ds_option_value {
	const char *text;       /* DS_OPTION_TEXT: NUL-terminated text */
	int32_t integer;        /* DS_OPTION_INTEGER and DS_OPTION_SELECT */
	uint8_t boolean;        /* DS_OPTION_BOOLEAN: non-zero is true */
	struct blob_attr *list; /* DS_OPTION_LIST: entries in its payload, count beside */
	unsigned char bytes[16];
} ds_option_value;

/* One configuration option (72 bytes on the target). */
typedef struct ds_option {
	const char *name;
	int32_t kind;         /* enum ds_option_kind */
	int32_t element_type; /* list options: blobmsg type of the entries; else 0 */
	uint32_t reserved0;   /* 8 for a database path option, else 0 */
	uint64_t reserved1;
	int64_t min;
	int64_t max;
	ds_option_value value; /* the instance's value; the plug-in's default in its own block */
	int32_t count;         /* list options: number of entries */
	const ds_select_item *choices; /* select options; else NULL */
	const char *description;
	uint32_t reserved2;
} ds_option;

#define DS_CONFIG_OPTIONS 7

/*
 * Configuration block: an 80-byte head whose only non-zero word is
 * option_count, then the option records. The host gives every instance a
 * block of the plug-in's layout with the instance's values filled in.
 */
typedef struct ds_config {
	uint32_t reserved0[18];
	int32_t option_count;
	uint32_t reserved1;
	ds_option options[DS_CONFIG_OPTIONS];
} ds_config;

typedef int (*ds_callback)(struct ds_instance *instance);
typedef int (*ds_status_callback)(struct ds_instance *instance, int status);

/* The registration record of an input plug-in (72 bytes on the target). */
typedef struct ds_plugin {
	uint32_t reserved0[2];
	const char *version;
	const char *name;
	const char *description;
	uint32_t reserved1; /* 1 */
	uint32_t reserved2; /* 16 */
	ds_callback
		routine; /* collects one batch: 0 handed over, 2 handed over and more wait, 1 nothing */
	ds_callback reserved_callback0;
	ds_callback init;   /* 0 ready, 1 failed */
	ds_callback deinit; /* 0 */
	ds_callback reserved_callback1;
	ds_status_callback status; /* the outcome of the last delivery: 0 delivered */
	void *reserved3[2];
	const ds_attr *attrs;
	ds_config *config;
	uint32_t priv_size; /* bytes of private state the host allocates per instance */
} ds_plugin;

/*
 * The host's per-instance record. The host owns it, the configuration block
 * and the private state; it never runs two callbacks of one instance at once.
 */
typedef struct ds_instance {
	const char *label;        /* tag for repeated-error messages */
	const char *name;         /* instance name; part of its ID cache file path */
	ds_config *config;        /* the instance's configuration block */
	norv_log_count log_count; /* repeat counter, passed to _log_with_count */
	void *priv;               /* private state of priv_size bytes, zero-filled before init */
} ds_instance;

/*
 * ds_register_plugin: hands the host a plug-in's record; called once by the
 * plug-in's load-time constructor. The record and all it points to stay
 * valid while the shared object is loaded. The result is not examined.
 */
int ds_register_plugin(ds_plugin *plugin);

/*
 * ds_plugin_set_data: hands one batch to the host. root is the head of a
 * blob buffer; the host copies what it keeps before returning, the plug-in
 * frees the buffer afterwards. The result is not examined.
 */
int ds_plugin_set_data(ds_instance *instance, struct blob_attr *root);

/*
 * ds_debug_blob: debug output of a batch, called right after
 * ds_plugin_set_data with the calling function's name and source line.
 */
void ds_debug_blob(const char *function, int line, struct blob_attr *root);

#ifdef __cplusplus
}
#endif

#endif
