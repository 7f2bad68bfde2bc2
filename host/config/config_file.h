// The configuration file as a document: read only when it is a regular file
// of a bounded size, parsed with every key checked for a twin and every text
// for a NUL byte, and ${VAR} forms substituted in its texts.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>
#include <vector>

namespace ds_host {

constexpr size_t max_config_file_bytes = 16 * 1024 * 1024;

struct config_document {
	std::string path;
	nlohmann::json root;
};

// Throws config_error: "FILE:LINE:COLUMN: reason" for a syntax error,
// "FILE: PATH: ..." for a value (PATH as instances[0].options.wifi_db).
config_document read_config_document(const std::string &path);
config_document parse_config_document(const std::string &text, const std::string &path);

// ${VAR}, ${VAR:-default} (also for an empty VAR), ${VAR:?message} and $$
// replaced from the environment; where names the value in errors.
std::string substitute_variables(const std::string &text, const std::string &where);

// The candidate a mistyped key most likely meant, or "" when none is close.
std::string closest_key(const std::string &key, const std::vector<std::string> &candidates);

} // namespace ds_host
