// The host's first batch writer, through a JSON DOM (nlohmann): kept as the
// reference that the direct writer's output must equal byte for byte.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

struct blob_attr;

namespace reference {

nlohmann::ordered_json blob_to_json(const blob_attr *root);
std::string batch_line(const blob_attr *root);

} // namespace reference
