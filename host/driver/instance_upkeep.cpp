#include "host/driver/instance_upkeep.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "host/common/file_checks.h"
#include "host/common/host_log.h"
#include "host/common/instance_files.h"
#include "host/common/instance_lock.h"
#include "host/common/owned_fd.h"
#include "host/common/text.h"
#include "host/outputs/dead_letter.h"
#include "host/outputs/output.h"

namespace ds_host {

namespace {

/* How a held instance is told: the host that runs it, and the way out. */
void say_held(const instance_config &c, pid_t holder, const char *what)
{
	host_message("ds-host: instance '%s' is run by a host%s: stop it first, then %s\n",
		     one_line(c.name()).c_str(),
		     holder > 0 ? (" (process " + std::to_string(holder) + ")").c_str() : "", what);
}

// The instance's lock, taken as a host takes it; false when a host holds
// it (said) or it cannot be taken. *no_folder: there is no cache directory,
// so no host can run the instance (nothing taken). A lock file made here
// gets the folder's owner: root working on the service's files leaves them
// the service's user's.
bool hold_instance(const std::string &directory, const ds_plugin &plugin, const instance_config &c,
		   const char *what, instance_lock *lock, bool *no_folder)
{
	*no_folder = false;
	if (!is_file_name(c.name())) { /* as a run refuses it: it names no files */
		host_message("ds-host: instance '%s': the name cannot name its files (empty, '.', "
			     "'..' or with a '/')\n",
			     one_line(c.name()).c_str());
		return false;
	}
	struct stat folder;
	bool known = stat(directory.c_str(), &folder) == 0;
	if (!known && errno == ENOENT) {
		*no_folder = true;
		return true;
	}
	std::string path = lock_path(directory, plugin.name, c.name());
	owned_fd made(open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
	if (made && known && (folder.st_uid != geteuid() || folder.st_gid != getegid()))
		(void)!fchown(made.get(), folder.st_uid, folder.st_gid);
	made.reset();
	pid_t holder = 0;
	std::string error;
	if (lock->take(path, &holder, &error))
		return true;
	if (!error.empty())
		host_message("ds-host: instance '%s': %s\n", one_line(c.name()).c_str(),
			     error.c_str());
	else
		say_held(c, holder, what);
	return false;
}

/* Where the plug-in keeps the progress: the file at path, or the one its
 * links lead to (progress kept on flash), which it writes through them. */
std::string progress_file(const std::string &path)
{
	std::string target = path;
	for (int hops = 0; hops < 40; hops++) {
		struct stat st;
		if (lstat(target.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
			return target;
		char link[PATH_MAX];
		ssize_t length = readlink(target.c_str(), link, sizeof(link) - 1);
		if (length < 0)
			return target;
		std::string to(link, static_cast<size_t>(length));
		target = to[0] == '/' ? to : directory_of(target) + "/" + to;
	}
	return target;
}

/* "its last confirmed row ID was N" from a record, or "" when it has none. */
std::string last_confirmed(const std::string &path)
{
	owned_fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
	unsigned char record[16];
	if (!fd ||
	    pread(fd.get(), record, sizeof(record), 0) != static_cast<ssize_t>(sizeof(record)))
		return {};
	uint64_t last = 0;
	for (int i = 8; i < 16; i++)
		last = (last << 8) | record[i];
	return " (its last confirmed row ID " +
	       std::to_string(static_cast<long long>(static_cast<int64_t>(last))) + ")";
}

/* What stays of the instance besides its progress: its set-aside batches. */
void say_what_stays(const instance_config &c)
{
	const std::string &aside = c.settings.dead_letter_file();
	if (aside.empty())
		return;
	set_aside_tally tally = count_set_aside(aside, c.name());
	if (tally.batches > 0)
		std::printf("ds-host: instance '%s': its %s stay (ds-host resend sends them "
			    "again)\n",
			    one_line(c.name()).c_str(), describe_set_aside(tally, aside).c_str());
}

} // namespace

int start_over(const std::string &directory, const ds_plugin &plugin, const instance_config &c)
{
	const std::string name = one_line(c.name());
	instance_lock lock;
	bool no_folder = false;
	if (!hold_instance(directory, plugin, c, "start it over", &lock, &no_folder))
		return exit_failed;
	if (no_folder) {
		std::printf("ds-host: instance '%s' has no progress (no folder %s): its next run "
			    "starts from the first row\n",
			    name.c_str(), directory.c_str());
		say_what_stays(c);
		return exit_done;
	}
	const std::string cache = cache_path(directory, plugin.name, c.name());
	const std::string file = progress_file(cache);
	const std::string through =
		file == cache ? "" : " (where " + cache + " leads; the link stays)";
	/* the plug-in's replacement of the file, left by a kill before its rename */
	const std::string temporary =
		directory_of(file) + "/." + file.substr(file.rfind('/') + 1) + ".tmp";
	std::vector<std::string> removed;
	struct stat st;
	if (lstat(file.c_str(), &st) == 0) {
		if (!S_ISREG(st.st_mode)) {
			host_message("ds-host: instance '%s': %s is not a regular file; left as it "
				     "is, nothing removed\n",
				     name.c_str(), file.c_str());
			return exit_failed;
		}
		std::string progress = last_confirmed(file);
		/* one unlink: a kill leaves the whole file or none, never a short one */
		if (unlink(file.c_str()) != 0) {
			host_message("ds-host: instance '%s': cannot remove %s: %s\n", name.c_str(),
				     file.c_str(), std::strerror(errno));
			return exit_failed;
		}
		removed.push_back("the ID cache file " + file + through + progress);
	} else if (errno != ENOENT) {
		host_message("ds-host: instance '%s': cannot examine %s: %s\n", name.c_str(),
			     file.c_str(), std::strerror(errno));
		return exit_failed;
	}
	if (lstat(temporary.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
	    unlink(temporary.c_str()) == 0)
		removed.push_back("the temporary file " + temporary +
				  " of a write that was cut short");
	/* which parts of a batch were delivered: of rows that now go again */
	const std::string cut = cut_path(directory, plugin.name, c.name());
	if (lstat(cut.c_str(), &st) == 0 && S_ISREG(st.st_mode) && unlink(cut.c_str()) == 0) {
		removed.push_back("the note " + cut + " of the parts of a batch delivered");
		if (directory_of(file) != directory && !sync_directory(directory)) {
			host_message("ds-host: instance '%s': cannot sync %s: %s\n", name.c_str(),
				     directory.c_str(), std::strerror(errno));
			return exit_failed;
		}
	}
	if (!removed.empty() && !sync_directory(directory_of(file))) {
		host_message("ds-host: instance '%s': cannot sync %s: %s\n", name.c_str(),
			     directory_of(file).c_str(), std::strerror(errno));
		return exit_failed;
	}
	if (removed.empty())
		std::printf("ds-host: instance '%s' has no progress in %s: its next run starts "
			    "from the first row\n",
			    name.c_str(), directory_of(file).c_str());
	for (const std::string &what : removed)
		std::printf("ds-host: instance '%s': removed %s\n", name.c_str(), what.c_str());
	if (!removed.empty())
		std::printf("ds-host: instance '%s' starts over: its next run delivers every row "
			    "from the first\n",
			    name.c_str());
	say_what_stays(c);
	return exit_done;
}

int resend(const std::string &directory, const ds_plugin &plugin, const instance_config &c)
{
	const std::string name = one_line(c.name());
	const std::string &path = c.settings.dead_letter_file();
	if (path.empty()) {
		host_message("ds-host: instance '%s' has no dead-letter file (dead_letter_file, "
			     "--dead-letter-file): nothing was set aside\n",
			     name.c_str());
		return exit_usage;
	}
	instance_lock lock;
	bool no_folder = false;
	if (!hold_instance(directory, plugin, c, "send its set-aside batches again", &lock,
			   &no_folder))
		return exit_failed;
	std::vector<set_aside_record> records;
	std::string error;
	if (!read_set_aside(path, c.name(), &records, &error)) {
		host_message("ds-host: instance '%s': %s\n", name.c_str(), error.c_str());
		return exit_failed;
	}
	const std::string target = c.settings.output.show();
	if (records.empty()) {
		std::printf("ds-host: instance '%s': no batch of its in '%s'\n", name.c_str(),
			    path.c_str());
		return exit_done;
	}
	std::unique_ptr<output> out =
		c.settings.output.make(output_context{c.settings.values, c.name()});
	size_t sent = 0, refused = 0;
	for (size_t i = 0; i < records.size(); i++) {
		const set_aside_record &r = records[i];
		std::string batch = "a batch of " + counted(r.rows, "row", "rows") +
				    " set aside at " + r.time + " (key " + r.key + ")";
		delivery_result result = deliver_now(*out, r.batch, r.key);
		if (result.delivered()) {
			std::string failure = remove_set_aside(path, r.line);
			if (!failure.empty()) {
				host_message(
					"ds-host: instance '%s': %s was delivered, but stays in "
					"the file: %s; it would go again with the same key\n",
					name.c_str(), batch.c_str(), failure.c_str());
				return exit_failed;
			}
			sent++;
			std::printf("ds-host: instance '%s': %s sent again to %s, and taken out of "
				    "'%s'\n",
				    name.c_str(), batch.c_str(),
				    (result.target.empty() ? target : result.target).c_str(),
				    path.c_str());
			std::fflush(stdout); /* a kill after this line finds the file as it says */
			continue;
		}
		std::string why =
			one_line(result.message.empty() ? "delivery failed" : result.text());
		if (result.kind == delivery_result::outcome::refused) {
			refused++;
			host_message(
				"ds-host: instance '%s': %s was refused again (%s); it stays in "
				"'%s'\n",
				name.c_str(), batch.c_str(), why.c_str(), path.c_str());
			continue;
		}
		if (result.next_untried &&
		    result.retry_after_ms < 0) { /* a failover list's next, untried: at once */
			host_message("ds-host: instance '%s': %s could not be delivered: %s\n",
				     name.c_str(), batch.c_str(), why.c_str());
			i--;
			continue;
		}
		host_message("ds-host: instance '%s': %s could not be delivered: %s; it and the "
			     "%s after it stay in '%s'\n",
			     name.c_str(), batch.c_str(), why.c_str(),
			     counted(records.size() - i - 1, "batch", "batches").c_str(),
			     path.c_str());
		std::printf("ds-host: instance '%s': %s sent again, %zu refused again\n",
			    name.c_str(), counted(sent, "batch", "batches").c_str(), refused);
		return exit_failed;
	}
	std::printf("ds-host: instance '%s': %s sent again, %zu refused again\n", name.c_str(),
		    counted(sent, "batch", "batches").c_str(), refused);
	return refused == 0 ? exit_done : exit_failed;
}

} // namespace ds_host
