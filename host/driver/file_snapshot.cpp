#include "host/driver/file_snapshot.h"

namespace ds_host {

namespace {

bool same_time(const struct timespec &a, const struct timespec &b)
{
	return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

} // namespace

file_snapshot file_snapshot::of(const std::vector<std::string> &paths)
{
	file_snapshot s;
	s.files.resize(paths.size());
	for (size_t i = 0; i < paths.size(); i++) {
		struct stat st;
		one &f = s.files[i];
		if (stat(paths[i].c_str(), &st) != 0)
			continue;
		f.exists = true;
		f.device = st.st_dev;
		f.inode = st.st_ino;
		f.size = st.st_size;
		f.modified = st.st_mtim;
		f.changed = st.st_ctim;
	}
	return s;
}

bool file_snapshot::same_as(const file_snapshot &other) const
{
	if (files.size() != other.files.size())
		return false;
	for (size_t i = 0; i < files.size(); i++) {
		const one &a = files[i], &b = other.files[i];
		if (a.exists != b.exists)
			return false;
		if (a.exists &&
		    (a.device != b.device || a.inode != b.inode || a.size != b.size ||
		     !same_time(a.modified, b.modified) || !same_time(a.changed, b.changed)))
			return false;
	}
	return true;
}

} // namespace ds_host
