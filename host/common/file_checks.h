// Checks of where the host will write, made before it writes there.
#pragma once

#include <string>

namespace ds_host {

// The directory a path's file is in ("." for a bare name).
std::string directory_of(const std::string &path);

// Makes a directory's entries durable (a file made or renamed there);
// false when it cannot (errno tells).
bool sync_directory(const std::string &directory);

// Why a directory cannot take new files, or "".
std::string unwritable_directory(const std::string &directory);

} // namespace ds_host
