// Following the databases by their files: one inotify descriptor over the
// folders of every instance's database files (which the plug-in's reader
// names), so that a change starts a run at once instead of at the next
// poll. A file system that reports no change (a network mount) is still
// polled at --interval, the longest pause.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host/common/owned_fd.h"
#include "host/driver/instance.h"
#include "platform/ds_host.h"

namespace ds_host {

class database_watch {
public:
	database_watch() = default;
	database_watch(const database_watch &) = delete;
	database_watch &operator=(const database_watch &) = delete;

	// Watches the files of these instances (after a start and each reload);
	// nothing when the plug-in's reader names none or inotify is missing.
	void follow(const ds_plugin &plugin,
		    const std::vector<std::unique_ptr<instance>> &instances);
	// Readable when a watched file changed; -1 when nothing is watched.
	int fd() const { return fd_ ? fd_.get() : -1; }
	// Reads what changed: the instances whose files it was.
	std::vector<instance *> take_changes(std::vector<std::unique_ptr<instance>> &instances);

private:
	owned_fd fd_;
	std::map<int, std::string> folders_;                    /* watch descriptor: folder */
	std::map<std::string, std::vector<std::string>> files_; /* instance: its files */
};

} // namespace ds_host
