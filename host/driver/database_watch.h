// Following the databases by their files: one inotify descriptor over the
// folders of every instance's database files (which the plug-in's reader
// names), so that a change starts a run at once instead of at the next
// poll. A file system that reports no change (a network mount) is still
// polled at --interval, the longest pause.
//
// A folder that is missing, or removed while watched, is waited for in the
// nearest folder above it that exists, and watched again once it is made;
// a database that is a symbolic link is watched in its target's folder too.
#pragma once

#include <chrono>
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
	// Reads what changed: the instances whose files it was, or whose
	// folders were lost or watched again.
	std::vector<instance *> take_changes(std::vector<std::unique_ptr<instance>> &instances);
	// Folders no watch could be set on, nor on a folder above them (no
	// room for watches, no permission): tried again at most once a second,
	// at the wakes of the instances that poll meanwhile; the instances of
	// those watched again. Nothing to do while every watch is in place.
	std::vector<instance *> try_again(std::vector<std::unique_ptr<instance>> &instances);

private:
	struct folder {
		int wd = -1; /* its own watch; -1 while it has none */
		int waits_on =
			-1; /* while it has none: the watch of the folder above it that exists */
		bool local = false; /* on a file system whose every change inotify hears */
	};
	struct watched_file {
		folder *in;
		std::string folder_path;
		std::string name;
	};
	struct followed {
		std::vector<std::string> named;  /* as the plug-in's reader names them */
		std::string target;              /* the database's target, when it is a link */
		std::vector<watched_file> files; /* the named ones, and the target's */
	};

	folder &folder_of(const std::string &path);
	void attach(const std::string &path, folder &f);
	void stop_waiting(folder &f);
	void lose(int wd);
	bool resolve_link(followed &what);
	bool heard(const followed &what) const;
	void say_whether_heard(instance &in, bool now_heard);
	void count_stranded();

	owned_fd fd_;
	std::map<std::string, folder> folders_;    /* path: its watch */
	std::map<std::string, followed> followed_; /* instance: its files */
	size_t stranded_ = 0; /* folders with neither a watch nor a folder above watched */
	std::chrono::steady_clock::time_point tried_{};
};

} // namespace ds_host
