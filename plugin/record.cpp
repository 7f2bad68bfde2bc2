/*
 * The registration record and its tables: what the host learns about the
 * plug-in when the shared object is loaded. Every value here is part of
 * the in-memory interface with the host.
 */
#include <stddef.h>

#include <array>
#include <utility>

#include "platform/blob_api.h"
#include "plugin/filter_type.h"
#include "plugin/wifiscan.h"

namespace {

/* The choices of wifi_filter, one per filter type, and the row of zeros. */
template <size_t... index>
constexpr std::array<ds_select_item, sizeof...(index) + 1>
make_choices(std::index_sequence<index...>)
{
	return {{{filter_types[index].name, filter_types[index].label,
		  filter_types[index].value}...,
		 {nullptr, nullptr, 0}}};
}

constexpr std::array<ds_select_item, filter_type_count + 1> filter_choices =
	make_choices(std::make_index_sequence<filter_type_count>());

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

/* Option rows by kind, their fields in the record's order: name, kind,
 * element type of a list, reserved0 (8 for a database path), reserved1,
 * min, max, default, count, choices, description, reserved2. */
// clang-format off
constexpr ds_option path_option(const char *name, const char *default_path, const char *description)
{
	return {name, DS_OPTION_TEXT, 0, 8, 0, 0, 0, text_value(default_path), 0, nullptr, description, 0};
}

constexpr ds_option integer_option(const char *name, int64_t min, int64_t max, int32_t default_value,
				   const char *description)
{
	return {name, DS_OPTION_INTEGER, 0, 0, 0, min, max, integer_value(default_value), 0, nullptr,
		description, 0};
}

constexpr ds_option boolean_option(const char *name, bool default_value, const char *description)
{
	return {name, DS_OPTION_BOOLEAN, 0, 0, 0, 0, 0, integer_value(default_value ? 1 : 0), 0,
		nullptr, description, 0};
}

constexpr ds_option select_option(const char *name, const ds_select_item *choices,
				  int32_t default_value, const char *description)
{
	return {name, DS_OPTION_SELECT, 0, 0, 0, 0, 0, integer_value(default_value), 0, choices,
		description, 0};
}

/* A list's entries are of element_type, within min..max for numbers; the
 * default's word is part of the record, though a list starts empty. */
constexpr ds_option list_option(const char *name, int32_t element_type, int64_t min, int64_t max,
				int32_t default_word, const char *description)
{
	return {name, DS_OPTION_LIST, element_type, 0, 0, min, max, integer_value(default_word), 0,
		nullptr, description, 0};
}
// clang-format on

/* The options in the order of their positions (enum wifi_option). */
ds_config wifiscan_config = {
	{},                /* head words, all 0 */
	WIFI_OPTION_COUNT, /* option_count */
	0,                 /* reserved */
	{
		path_option("wifi_db", "/tmp/wifi_scan_db", "Database path"),
		integer_option("wifi_segments", 0, 512, 1, "Number of data segments"),
		boolean_option("wifi_object", false,
			       "Format segment as object and not as array element"),
		select_option("wifi_filter", filter_choices.data(), 0, "Filter type"),
		list_option("wifi_filter_name", BLOBMSG_TYPE_STRING, 0, 0, 0,
			    "Filter data by device hostname"),
		list_option("wifi_filter_mac", BLOBMSG_TYPE_STRING, 0, 0, 0,
			    "Filter data by device MAC address"),
		list_option("wifi_filter_signal", BLOBMSG_TYPE_INT16, -100, -1, -1,
			    "Filter data by signal"),
	},
};

ds_plugin wifiscan_plugin = {
	{0, 0},                                      /* reserved */
	"7.23.2",                                    /* version */
	"wifiscan",                                  /* name */
	"Input plugin for wifi scanner information", /* description */
	1,                                           /* reserved1 */
	16,                                          /* reserved2 */
	routine,                                     /* collects one batch */
	nullptr,                                     /* reserved callback */
	plugin_init,                                 /* prepares an instance */
	plugin_deinit,                               /* releases an instance */
	nullptr,                                     /* reserved callback */
	plugin_status,                               /* takes the outcome of a delivery */
	{nullptr, nullptr},                          /* reserved */
	wifi_attr,                                   /* fields of a row */
	&wifiscan_config,                            /* options and defaults */
	sizeof(wifiscan_state),                      /* private state per instance */
};

static_assert(WIFI_OPTION_COUNT == DS_CONFIG_OPTIONS, "one row per option");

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

/* The interface as the router target lays it out: what does not depend on
 * the width of a pointer holds in every build, the rest in a 32-bit one. */
static_assert(offsetof(ds_config, option_count) == 72 && offsetof(ds_config, options) == 80,
	      "configuration block head");
static_assert(sizeof(norv_log_count) == 4, "repeat counter");
#if UINTPTR_MAX == 0xffffffffu
static_assert(sizeof(ds_plugin) == 72, "plug-in record");
static_assert(offsetof(ds_plugin, version) == 8 && offsetof(ds_plugin, name) == 12 &&
		      offsetof(ds_plugin, description) == 16 &&
		      offsetof(ds_plugin, routine) == 28 && offsetof(ds_plugin, init) == 36 &&
		      offsetof(ds_plugin, deinit) == 40 && offsetof(ds_plugin, status) == 48 &&
		      offsetof(ds_plugin, attrs) == 60 && offsetof(ds_plugin, config) == 64 &&
		      offsetof(ds_plugin, priv_size) == 68,
	      "plug-in record fields");
static_assert(sizeof(ds_config) == 584, "configuration block");
static_assert(sizeof(ds_option) == 72, "option record");
static_assert(offsetof(ds_option, kind) == 4 && offsetof(ds_option, element_type) == 8 &&
		      offsetof(ds_option, reserved0) == 12 &&
		      offsetof(ds_option, reserved1) == 16 && offsetof(ds_option, min) == 24 &&
		      offsetof(ds_option, max) == 32 && offsetof(ds_option, value) == 40 &&
		      offsetof(ds_option, count) == 56 && offsetof(ds_option, choices) == 60 &&
		      offsetof(ds_option, description) == 64 &&
		      offsetof(ds_option, reserved2) == 68,
	      "option record fields");
static_assert(sizeof(ds_select_item) == 12 && offsetof(ds_select_item, value) == 8, "choice row");
static_assert(sizeof(ds_attr) == 20 && offsetof(ds_attr, type) == 8, "attribute row");
static_assert(sizeof(wifi_attr) == 140, "attribute table");
static_assert(sizeof(wifiscan_state) == 28, "private state");
static_assert(offsetof(ds_instance, label) == 0 && offsetof(ds_instance, name) == 4 &&
		      offsetof(ds_instance, config) == 8 &&
		      offsetof(ds_instance, log_count) == 12 && offsetof(ds_instance, priv) == 16,
	      "instance record");
#endif
