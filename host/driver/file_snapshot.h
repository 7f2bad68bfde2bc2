// What a few stat calls tell of a set of files: enough to see that none of
// them changed (written, made, removed, replaced) since the last look.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <ctime>
#include <string>
#include <vector>

namespace ds_host {

struct file_snapshot {
	struct one {
		bool exists = false;
		dev_t device = 0;
		ino_t inode = 0;
		off_t size = 0;
		struct timespec modified {};
		struct timespec changed {};
	};
	std::vector<one> files;

	static file_snapshot of(const std::vector<std::string> &paths);
	bool same_as(const file_snapshot &other) const;
	bool empty() const { return files.empty(); }
};

} // namespace ds_host
