// A batch document as JSON: tables to objects (in field order), arrays to
// arrays, texts to strings (bytes that are not UTF-8 become U+FFFD), numbers
// signed as the plug-in meant them.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

struct blob_attr;

namespace ds_host {

nlohmann::ordered_json blob_to_json(const blob_attr *root);
// The document as one line of JSON, with its newline.
std::string batch_line(const blob_attr *root);

} // namespace ds_host
