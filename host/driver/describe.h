// What the host prints of a plug-in and of its instances: `ds-host
// describe` and `ds-host --check`.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "host/config/host_config.h"
#include "platform/ds_host.h"

namespace ds_host {

// The plug-in's record, options and fields, and the host's outputs.
void describe_plugin(const ds_plugin &p);

// The instances as they would run: the plug-in's options, the output and
// the host's settings that apply to each, secrets left out.
void print_check(const ds_plugin &plugin, const options &o,
		 const std::vector<std::unique_ptr<instance_config>> &configs);

} // namespace ds_host
