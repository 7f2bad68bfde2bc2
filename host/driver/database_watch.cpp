#include "host/driver/database_watch.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>

#include "host/common/file_checks.h"
#include "host/watch/backlog_reader.h"

namespace ds_host {

namespace {

/* What a writer does to a database's files: writes, a journal made and
 * removed, a database replaced by a rename. A reader's opens and closes
 * are none of these, so the host's own reads wake nothing. */
constexpr uint32_t changes = IN_MODIFY | IN_CREATE | IN_DELETE | IN_MOVED_TO | IN_MOVED_FROM;

} // namespace

void database_watch::follow(const ds_plugin &plugin,
			    const std::vector<std::unique_ptr<instance>> &instances)
{
	fd_.reset();
	folders_.clear();
	files_.clear();
	const backlog_reader *reader = find_backlog_reader(plugin.name);
	if (!reader || !reader->database_files)
		return;
	fd_.reset(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
	if (!fd_)
		return; /* polled at --interval */
	std::map<std::string, int> watched;
	for (const auto &in : instances) {
		std::vector<std::string> files = reader->database_files(in->record.config);
		for (const std::string &file : files) {
			std::string folder = directory_of(file);
			if (watched.count(folder))
				continue;
			int wd = inotify_add_watch(fd_.get(), folder.c_str(), changes | IN_ONLYDIR);
			watched[folder] = wd;
			if (wd >= 0)
				folders_[wd] = folder;
		}
		files_[in->name()] = std::move(files);
	}
}

std::vector<instance *>
database_watch::take_changes(std::vector<std::unique_ptr<instance>> &instances)
{
	std::vector<instance *> touched;
	if (!fd_)
		return touched;
	alignas(inotify_event) char events[4096];
	std::vector<std::string> changed;
	for (;;) {
		ssize_t n = read(fd_.get(), events, sizeof(events));
		if (n <= 0)
			break;
		for (char *at = events; at < events + n;) {
			const inotify_event *event = reinterpret_cast<const inotify_event *>(at);
			auto folder = folders_.find(event->wd);
			if (folder != folders_.end() && event->len > 0)
				changed.push_back((folder->second == "/" ? "" : folder->second) +
						  "/" + event->name);
			at += sizeof(inotify_event) + event->len;
		}
	}
	for (auto &in : instances) {
		auto files = files_.find(in->name());
		if (files == files_.end())
			continue;
		for (const std::string &file : files->second) {
			/* "db" in the current folder is "./db" to the watch */
			std::string path = file.find('/') == std::string::npos ? "./" + file : file;
			if (std::find(changed.begin(), changed.end(), path) != changed.end()) {
				touched.push_back(in.get());
				break;
			}
		}
	}
	return touched;
}

} // namespace ds_host
