#include "host/common/descriptor_limit.h"

#include <sys/resource.h>

#include <cerrno>
#include <cstring>

namespace ds_host {

size_t descriptors_needed(size_t instances)
{
	/* standard streams, the wake-up pipes, inotify, syslog, the metrics */
	const size_t host = 32;
	const size_t each = 8;
	return host + each * instances;
}

std::string raise_descriptor_limit(size_t instances)
{
	struct rlimit limit;
	if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
		return {};
	/* only when there is room: a service's limit is often set whole
	 * (LimitNOFILE), and a call that changes nothing is left out */
	if (limit.rlim_cur < limit.rlim_max) {
		struct rlimit raised = limit;
		raised.rlim_cur = limit.rlim_max;
		if (setrlimit(RLIMIT_NOFILE, &raised) == 0)
			limit = raised;
	}
	size_t needed = descriptors_needed(instances);
	if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= needed)
		return {};
	return std::to_string(instances) + " instances may need about " + std::to_string(needed) +
	       " open files, and the limit is " + std::to_string(limit.rlim_cur) +
	       ": past it opens fail with \"Too many open files\" (raise it: LimitNOFILE= of "
	       "the service, ulimit -n)";
}

} // namespace ds_host
