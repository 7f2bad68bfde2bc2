/* What the host's configuration tests share: a configuration file's text
 * loaded as a run loads it, with the test host's plug-in. */
#ifndef HOST_CONFIG_FIXTURE_H
#define HOST_CONFIG_FIXTURE_H

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/config/command_line.h"
#include "host/config/host_config.h"
#include "host/outputs/output.h"
#include "tests/support/test_host.h"

namespace ds_host {

inline const ds_plugin &test_plugin(const options &) { return *host().plugin; }

/* A configuration file's text as a run loads it. */
inline std::vector<std::unique_ptr<instance_config>> load_text(const std::string &text,
							       const std::string &path)
{
	options o = default_options();
	give(o, "--config", path);
	return load_run_config(o, test_plugin, &text).instances;
}

/* An output's row by its flag's name. */
inline const flag &output_row(const std::string &name)
{
	for (const output_kind *kind : output_kinds)
		for (const flag_list &rows : {kind->settings, kind->shared_settings})
			for (const flag &f : rows)
				if (name == f.name)
					return f;
	throw std::logic_error("no output row " + name);
}

} // namespace ds_host

#endif
