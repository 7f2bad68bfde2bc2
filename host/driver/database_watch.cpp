#include "host/driver/database_watch.h"

#include <sys/inotify.h>
#include <sys/vfs.h>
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

/* File systems whose files other machines change: inotify hears only
 * this machine's writes there. */
bool shared_over_a_network(const std::string &folder)
{
	struct statfs fs;
	if (statfs(folder.c_str(), &fs) != 0)
		return true;
	static const unsigned long remote[] = {
		0x6969,     /* NFS */
		0x517B,     /* SMB */
		0xFF534D42, /* CIFS */
		0xFE534D42, /* SMB2 */
		0x65735546, /* FUSE */
		0x73757245, /* Coda */
		0x5346414F, /* AFS */
		0x00C36400, /* Ceph */
		0x01021997, /* 9P */
		0x7461636F, /* OCFS2 */
		0x01161970, /* GFS2 */
	};
	for (unsigned long type : remote)
		if (static_cast<unsigned long>(fs.f_type) == type)
			return true;
	return false;
}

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
		return;                    /* polled at --interval */
	std::map<std::string, bool> heard; /* folder: every change there is heard */
	for (const auto &in : instances) {
		std::vector<std::string> files = reader->database_files(in->record.config);
		in->changes_heard = !files.empty();
		for (const std::string &file : files) {
			std::string folder = directory_of(file);
			if (!heard.count(folder)) {
				int wd = inotify_add_watch(fd_.get(), folder.c_str(),
							   changes | IN_ONLYDIR);
				if (wd >= 0)
					folders_[wd] = folder;
				heard[folder] = wd >= 0 && !shared_over_a_network(folder);
			}
			in->changes_heard &= heard[folder];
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
	std::vector<std::string> changed, gone;
	bool overflow = false;
	for (;;) {
		ssize_t n = read(fd_.get(), events, sizeof(events));
		if (n <= 0)
			break;
		for (char *at = events; at < events + n;) {
			const inotify_event *event = reinterpret_cast<const inotify_event *>(at);
			auto folder = folders_.find(event->wd);
			overflow |= (event->mask & IN_Q_OVERFLOW) != 0; /* changes were lost */
			if (folder != folders_.end() && (event->mask & IN_IGNORED))
				gone.push_back(folder->second); /* removed: nothing more is heard */
			else if (folder != folders_.end() && event->len > 0)
				changed.push_back((folder->second == "/" ? "" : folder->second) +
						  "/" + event->name);
			at += sizeof(inotify_event) + event->len;
		}
	}
	auto among = [](const std::vector<std::string> &paths, const std::string &path) {
		return std::find(paths.begin(), paths.end(), path) != paths.end();
	};
	for (auto &in : instances) {
		auto files = files_.find(in->name());
		if (files == files_.end())
			continue;
		bool touched_now = overflow;
		for (const std::string &file : files->second) {
			/* "db" in the current folder is "./db" to the watch */
			std::string path = file.find('/') == std::string::npos ? "./" + file : file;
			touched_now |= among(changed, path);
			if (among(gone, directory_of(file))) {
				in->changes_heard = false;
				touched_now = true;
			}
		}
		if (touched_now)
			touched.push_back(in.get());
	}
	return touched;
}

} // namespace ds_host
