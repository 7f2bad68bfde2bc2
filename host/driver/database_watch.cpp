#include "host/driver/database_watch.h"

#include <limits.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <set>

#include "host/common/file_checks.h"
#include "host/watch/backlog_reader.h"
#include "platform/norv_logger.h"

namespace ds_host {

namespace {

/* What a writer does to a database's files: writes, a journal made and
 * removed, a database replaced by a rename. A reader's opens and closes
 * are none of these, so the host's own reads wake nothing. A folder moved
 * away is no longer the folder of its path. */
constexpr uint32_t changes =
	IN_MODIFY | IN_CREATE | IN_DELETE | IN_MOVED_TO | IN_MOVED_FROM | IN_MOVE_SELF;
/* What a folder above a missing one is watched for: the missing one made
 * or moved in. Added to what the folder is watched for already. */
constexpr uint32_t making = IN_CREATE | IN_MOVED_TO | IN_MOVE_SELF;

constexpr std::chrono::seconds stranded_tried_every(1);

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

std::string name_in_folder(const std::string &path)
{
	size_t slash = path.rfind('/');
	return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool is_folder(const std::string &path)
{
	struct stat st;
	return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

/* Where a link points, to its end; empty when the path is no link. A
 * dangling link's target is its own text, taken from the link's folder. */
std::string target_of_link(const std::string &path)
{
	struct stat st;
	if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
		return {};
	char resolved[PATH_MAX];
	if (realpath(path.c_str(), resolved))
		return resolved;
	char text[PATH_MAX];
	ssize_t n = readlink(path.c_str(), text, sizeof(text) - 1);
	if (n <= 0)
		return {};
	std::string target(text, static_cast<size_t>(n));
	return target[0] == '/' ? target : directory_of(path) + "/" + target;
}

} // namespace

database_watch::folder &database_watch::folder_of(const std::string &path)
{
	auto [at, made] = folders_.try_emplace(path);
	if (made)
		attach(path, at->second);
	return at->second;
}

// Its own watch, or else one on the nearest folder above it that exists,
// for its making. Again when a folder below that one was made meanwhile.
void database_watch::attach(const std::string &path, folder &f)
{
	for (int attempt = 0; attempt < 16; attempt++) {
		int wd = inotify_add_watch(fd_.get(), path.c_str(),
					   changes | IN_ONLYDIR | IN_MASK_ADD);
		if (wd >= 0) {
			stop_waiting(f);
			f.wd = wd;
			f.local = !shared_over_a_network(path);
			return;
		}
		if (errno != ENOENT && errno != ENOTDIR)
			break;
		std::string below = path, above = directory_of(path);
		int wait = -1;
		for (;;) {
			wait = inotify_add_watch(fd_.get(), above.c_str(),
						 making | IN_ONLYDIR | IN_MASK_ADD);
			if (wait >= 0 || (errno != ENOENT && errno != ENOTDIR) ||
			    directory_of(above) == above)
				break;
			below = above;
			above = directory_of(above);
		}
		if (wait < 0)
			break;
		if (f.waits_on != wait) {
			stop_waiting(f);
			f.waits_on = wait;
		}
		if (!is_folder(below))
			return; /* its making is heard */
	}
	stop_waiting(f); /* stranded: tried again now and then */
}

// Its wait for its making ended; the watch it waited on removed when no
// other folder needs it.
void database_watch::stop_waiting(folder &f)
{
	int wait = f.waits_on;
	f.waits_on = -1;
	if (wait < 0)
		return;
	for (const auto &[path, other] : folders_)
		if (other.wd == wait || other.waits_on == wait)
			return;
	inotify_rm_watch(fd_.get(), wait);
}

// A watch that ended (its folder removed or moved away): every folder that
// had it, or waited on it, watched again as it can be.
void database_watch::lose(int wd)
{
	for (auto &[path, f] : folders_) {
		if (f.wd == wd) {
			f.wd = -1;
			f.local = false;
		}
		if (f.waits_on == wd)
			f.waits_on = -1;
	}
	for (auto &[path, f] : folders_)
		if (f.wd < 0 && f.waits_on < 0)
			attach(path, f);
}

// The database's target, when it is a link, among the files watched: SQLite
// writes the journal and the log beside the target. True when it changed.
bool database_watch::resolve_link(followed &what)
{
	if (what.named.empty())
		return false;
	const std::string &database = what.named.front();
	std::string target = target_of_link(database);
	if (target == what.target && !what.files.empty())
		return false;
	what.target = target;
	what.files.clear();
	std::vector<std::string> paths = what.named;
	if (!target.empty())
		for (const std::string &file : what.named)
			if (file.compare(0, database.size(), database) == 0)
				paths.push_back(target + file.substr(database.size()));
	for (const std::string &path : paths)
		what.files.push_back(
			{&folder_of(directory_of(path)), directory_of(path), name_in_folder(path)});
	return true;
}

bool database_watch::heard(const followed &what) const
{
	return !what.files.empty() &&
	       std::all_of(what.files.begin(), what.files.end(), [](const watched_file &file) {
		       return file.in->wd >= 0 && file.in->local;
	       });
}

// Said when it changes after the start: a folder lost, or watched again.
void database_watch::say_whether_heard(instance &in, bool now_heard)
{
	if (in.changes_heard == now_heard)
		return;
	in.changes_heard = now_heard;
	if (now_heard) {
		instance_log(in, NORV_LOG_NOTICE, "the changes of its database are heard again\n");
		return;
	}
	for (const watched_file &file : followed_[in.name()].files)
		if (file.in->wd < 0) {
			instance_log(in, NORV_LOG_NOTICE,
				     "the folder '%s' of its database is gone: it is polled at "
				     "--interval until the folder is made again\n",
				     file.folder_path.c_str());
			return;
		}
}

void database_watch::count_stranded()
{
	stranded_ = static_cast<size_t>(
		std::count_if(folders_.begin(), folders_.end(), [](const auto &entry) {
			return entry.second.wd < 0 && entry.second.waits_on < 0;
		}));
}

void database_watch::follow(const ds_plugin &plugin,
			    const std::vector<std::unique_ptr<instance>> &instances)
{
	followed_.clear();
	folders_.clear();
	fd_.reset();
	stranded_ = 0;
	const backlog_reader *reader = find_backlog_reader(plugin.name);
	if (!reader || !reader->database_files)
		return;
	fd_.reset(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
	if (!fd_)
		return; /* polled at --interval */
	for (const auto &in : instances) {
		followed &what = followed_[in->name()];
		what.named = reader->database_files(in->record.config);
		resolve_link(what);
		in->changes_heard = heard(what);
	}
	count_stranded();
}

std::vector<instance *>
database_watch::take_changes(std::vector<std::unique_ptr<instance>> &instances)
{
	std::vector<instance *> touched;
	if (!fd_)
		return touched;
	alignas(inotify_event) char events[4096];
	std::set<std::pair<int, std::string>> changed;
	std::vector<int> gone, moved, made_above;
	bool overflow = false;
	for (;;) {
		ssize_t n = read(fd_.get(), events, sizeof(events));
		if (n <= 0)
			break;
		for (char *at = events; at < events + n;) {
			const inotify_event *event = reinterpret_cast<const inotify_event *>(at);
			overflow |= (event->mask & IN_Q_OVERFLOW) != 0; /* changes were lost */
			if (event->mask & IN_IGNORED)
				gone.push_back(event->wd); /* removed: nothing more is heard */
			else if (event->mask & IN_MOVE_SELF)
				moved.push_back(event->wd);
			else if (event->len > 0)
				changed.emplace(event->wd, event->name);
			if (event->len > 0 && (event->mask & (IN_CREATE | IN_MOVED_TO)))
				made_above.push_back(event->wd);
			at += sizeof(inotify_event) + event->len;
		}
	}
	/* what the watches were before, to tell which instances they moved */
	std::map<const folder *, std::pair<int, int>> before;
	for (const auto &[path, f] : folders_)
		before[&f] = {f.wd, f.waits_on};
	for (int wd : moved) {
		inotify_rm_watch(fd_.get(), wd); /* it follows the folder, not its path */
		lose(wd);
	}
	for (int wd : gone)
		lose(wd);
	for (auto &[path, f] : folders_)
		if (f.wd < 0 && (overflow || std::find(made_above.begin(), made_above.end(),
						       f.waits_on) != made_above.end()))
			attach(path, f);
	for (auto &in : instances) {
		auto what = followed_.find(in->name());
		if (what == followed_.end())
			continue;
		bool touched_now = overflow;
		for (const watched_file &file : what->second.files) {
			touched_now |= changed.count({file.in->wd, file.name}) > 0;
			/* lost or watched again: what it missed meanwhile is asked */
			auto was = before.find(file.in);
			touched_now |= was != before.end() && was->second.first != file.in->wd;
		}
		if (!touched_now)
			continue;
		resolve_link(what->second); /* a link made, removed or pointed elsewhere */
		say_whether_heard(*in, heard(what->second));
		touched.push_back(in.get());
	}
	count_stranded();
	return touched;
}

std::vector<instance *> database_watch::try_again(std::vector<std::unique_ptr<instance>> &instances)
{
	std::vector<instance *> touched;
	auto now = std::chrono::steady_clock::now();
	if (stranded_ == 0 || now - tried_ < stranded_tried_every)
		return touched;
	tried_ = now;
	std::vector<const folder *> watched_again;
	for (auto &[path, f] : folders_)
		if (f.wd < 0 && f.waits_on < 0) {
			attach(path, f);
			if (f.wd >= 0)
				watched_again.push_back(&f);
		}
	count_stranded();
	for (auto &in : instances) {
		auto what = followed_.find(in->name());
		if (what == followed_.end())
			continue;
		if (std::none_of(what->second.files.begin(), what->second.files.end(),
				 [&](const watched_file &file) {
					 return std::find(watched_again.begin(),
							  watched_again.end(),
							  file.in) != watched_again.end();
				 }))
			continue;
		say_whether_heard(*in, heard(what->second));
		touched.push_back(in.get());
	}
	return touched;
}

} // namespace ds_host
