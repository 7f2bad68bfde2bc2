/*
 * The registration record and its tables: what the host learns about the
 * plug-in when the shared object is loaded. Every value here is part of
 * the in-memory interface with the host.
 */
#include <stddef.h>

#include "blob_api.h"
#include "wifiscan.h"

namespace {

const ds_select_item filter_types[] = {
	{"all", "All", 0},
	{"name", "Name", 1},
	{"mac", "MAC address", 2},
	{"signal", "Signal strength", 3},
	{nullptr, nullptr, 0},
};

constexpr ds_option_value text_value(const char *text)
{
	ds_option_value value{};
	value.text = text;
	return value;
}

constexpr ds_option_value integer_value(int32_t integer)
{
	ds_option_value value{};
	value.integer = integer;
	return value;
}

/* Fields: name, kind, element type, (8 for a path), (0), min, max, default,
 * count, choices, description, (0). */
ds_config wifiscan_config = {
	{},                /* head words, all 0 */
	WIFI_OPTION_COUNT, /* option_count */
	0,
	{
		{"wifi_db", DS_OPTION_TEXT, 0, 8, 0, 0, 0, text_value("/tmp/wifi_scan_db"), 0,
		 nullptr, "Database path", 0},
		{"wifi_segments", DS_OPTION_INTEGER, 0, 0, 0, 0, 512, integer_value(1), 0, nullptr,
		 "Number of data segments", 0},
		{"wifi_object", DS_OPTION_BOOLEAN, 0, 0, 0, 0, 0, integer_value(0), 0, nullptr,
		 "Format segment as object and not as array element", 0},
		{"wifi_filter", DS_OPTION_SELECT, 0, 0, 0, 0, 0, integer_value(0), 0, filter_types,
		 "Filter type", 0},
		{"wifi_filter_name", DS_OPTION_LIST, BLOBMSG_TYPE_STRING, 0, 0, 0, 0, integer_value(0),
		 0, nullptr, "Filter data by device hostname", 0},
		{"wifi_filter_mac", DS_OPTION_LIST, BLOBMSG_TYPE_STRING, 0, 0, 0, 0, integer_value(0),
		 0, nullptr, "Filter data by device MAC address", 0},
		{"wifi_filter_signal", DS_OPTION_LIST, BLOBMSG_TYPE_INT16, 0, 0, -100, -1,
		 integer_value(-1), 0, nullptr, "Filter data by signal", 0},
	},
};

ds_plugin wifiscan_plugin = {
	{0, 0},
	"7.23.2",                                    /* version */
	"wifiscan",                                  /* name */
	"Input plugin for wifi scanner information", /* description */
	1,
	16,
	routine,       /* collects one batch */
	nullptr,
	plugin_init,   /* prepares an instance */
	plugin_deinit, /* releases an instance */
	nullptr,
	plugin_status, /* takes the outcome of a delivery */
	{nullptr, nullptr},
	wifi_attr,        /* fields of a row */
	&wifiscan_config, /* options and defaults */
	sizeof(wifiscan_state),
};

} // namespace

extern "C" {

const ds_attr wifi_attr[7] = {
	{"timestamp", "Date (Linux timestamp)", BLOBMSG_TYPE_INT64, {0, 0}},
	{"date", "Date (Day/Month/Year Hour:Minute:Second)", BLOBMSG_TYPE_STRING, {0, 0}},
	{"date_iso_8601", "Date in ISO 8601 format", BLOBMSG_TYPE_STRING, {0, 0}},
	{"mac", "Wifi device MAC address", BLOBMSG_TYPE_STRING, {0, 0}},
	{"host", "Wifi device hostname", BLOBMSG_TYPE_STRING, {0, 0}},
	{"signal", "Signal strength", BLOBMSG_TYPE_INT16, {0, 0}},
	{nullptr, nullptr, 0, {0, 0}},
};

/* Runs when the shared object is loaded: hands the record to the host. */
DS_EXPORT __attribute__((constructor)) void init_wifiscan(void)
{
	ds_register_plugin(&wifiscan_plugin);
}
}

/* The interface as the router target lays it out. */
#if UINTPTR_MAX == 0xffffffffu
static_assert(sizeof(ds_plugin) == 72, "plug-in record");
static_assert(offsetof(ds_plugin, version) == 8 && offsetof(ds_plugin, name) == 12 &&
		      offsetof(ds_plugin, description) == 16 && offsetof(ds_plugin, routine) == 28 &&
		      offsetof(ds_plugin, init) == 36 && offsetof(ds_plugin, deinit) == 40 &&
		      offsetof(ds_plugin, status) == 48 && offsetof(ds_plugin, attrs) == 60 &&
		      offsetof(ds_plugin, config) == 64 && offsetof(ds_plugin, priv_size) == 68,
	      "plug-in record fields");
static_assert(sizeof(ds_config) == 584 && offsetof(ds_config, option_count) == 72 &&
		      offsetof(ds_config, options) == 80,
	      "configuration block");
static_assert(sizeof(ds_option) == 72, "option record");
static_assert(offsetof(ds_option, kind) == 4 && offsetof(ds_option, element_type) == 8 &&
		      offsetof(ds_option, reserved0) == 12 && offsetof(ds_option, reserved1) == 16 &&
		      offsetof(ds_option, min) == 24 && offsetof(ds_option, max) == 32 &&
		      offsetof(ds_option, value) == 40 && offsetof(ds_option, count) == 56 &&
		      offsetof(ds_option, choices) == 60 && offsetof(ds_option, description) == 64 &&
		      offsetof(ds_option, reserved2) == 68,
	      "option record fields");
static_assert(sizeof(ds_select_item) == 12 && offsetof(ds_select_item, value) == 8, "choice row");
static_assert(sizeof(ds_attr) == 20 && offsetof(ds_attr, type) == 8, "attribute row");
static_assert(sizeof(wifi_attr) == 140, "attribute table");
static_assert(sizeof(wifiscan_state) == 28, "private state");
static_assert(offsetof(ds_instance, label) == 0 && offsetof(ds_instance, name) == 4 &&
		      offsetof(ds_instance, config) == 8 && offsetof(ds_instance, log_count) == 12 &&
		      offsetof(ds_instance, priv) == 16,
	      "instance record");
#endif
