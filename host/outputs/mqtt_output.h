// --mqtt's connection, made for a URL with the instance's settings.
#pragma once

#include <memory>
#include <string>

#include "host/outputs/output.h"

namespace ds_host {

std::unique_ptr<output> make_mqtt_output(const std::string &url, const output_context &context);

} // namespace ds_host
