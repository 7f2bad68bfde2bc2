// The plug-in as the host loads it, and the host functions it calls: its
// registration, the batches it hands over, its messages. They reach the
// instance whose callback runs.
#pragma once

#include <string>

#include "host/driver/instance.h"
#include "host/watch/instance_status.h"
#include "platform/ds_host.h"

namespace ds_host {

// The plug-in's shared object, loaded with RTLD_NOW; its registered record.
ds_plugin &load_plugin(const std::string &path);

// ds_input_wifiscan.so beside ds-host, or in its library directory.
std::string default_plugin_path();

// The loaded plug-in's own functions that reading an instance's state uses,
// looked up when it was loaded.
const plugin_functions &loaded_plugin_functions();

// While it lives, the callbacks that run are the instance's: what it hands
// over and logs is its own.
class callback_scope {
public:
	explicit callback_scope(instance &in);
	~callback_scope();
	callback_scope(const callback_scope &) = delete;
	callback_scope &operator=(const callback_scope &) = delete;
};

// ds_debug_blob prints each batch on standard error (--debug).
void print_debug_batches(bool on);

// Notes the plug-in's messages for the instance whose callback runs: a
// failure marks its run as failed, and its text is what the summary gives.
void note_plugin_messages();

} // namespace ds_host
