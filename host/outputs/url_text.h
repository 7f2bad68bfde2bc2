// URLs as they may be printed: what every output shows of its target in
// errors, --check, status and progress, and the proxy a URL goes through.
#pragma once

#include <cstddef>
#include <string>

namespace ds_host {

// A URL as it may be printed: without its user-info, the values of its
// query masked.
std::string show_url(const std::string &url);

// Where a URL's user-info that starts at start ends, its '@'; npos for none.
size_t user_info_end(const std::string &url, size_t start);

// Whether the user-info from start to the '@' at holds a password.
bool holds_password(const std::string &url, size_t start, size_t at);

// The proxy libcurl takes from the environment for url, as it may be
// printed, or "" when none applies.
std::string proxy_for(const std::string &url);

} // namespace ds_host
