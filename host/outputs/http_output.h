// --http's transfer, made for a URL with the instance's settings.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "host/outputs/output.h"

namespace ds_host {

std::unique_ptr<output> make_http_output(const std::string &url, const output_context &context);

/* A file's identity and version as stat says them: a sidecar writing it
 * anew, or renaming another over it, changes one of them. */
struct file_stamp {
	dev_t device = 0;
	ino_t inode = 0;
	off_t size = -1;
	long long modified_s = 0, modified_ns = 0, changed_s = 0, changed_ns = 0;
	bool operator==(const file_stamp &o) const
	{
		return device == o.device && inode == o.inode && size == o.size &&
		       modified_s == o.modified_s && modified_ns == o.modified_ns &&
		       changed_s == o.changed_s && changed_ns == o.changed_ns;
	}
};

file_stamp stamp_of(const struct stat &st);

// Headers from a file, one 'Name: value' a line, into *headers; *stamp:
// the file as it was read. Why it cannot be used, or "".
std::string read_header_file(const std::string &path, std::vector<std::string> *headers,
			     file_stamp *stamp);

// The secret of an OAuth2 client from its file, into *secret; why it
// cannot be read, or "".
std::string read_secret(const std::string &path, std::string *secret);

// Overwrites a string that held a secret before it is let go.
void wipe(std::string *text);

} // namespace ds_host
