#include <string>

#include "host/config/command_line.h"
#include "host/config/config_parts.h"

namespace ds_host {

void expand_placeholders(instance_config &c, const identity &machine)
{
	identity who = machine;
	who.instance = c.name();
	instance_settings &s = c.settings;
	std::string where = "instance '" + c.name() + "': ";
	if (s.output.kind) {
		try {
			s.output.target = expand_identity(s.output.target, who,
							  s.output.kind->target_identity);
		} catch (const config_error &e) {
			throw config_error(where + s.output.kind->config_key + ": " + e.what());
		}
	}
	/* another output's rows are not this instance's: left as they are;
	 * a heartbeat's URL takes the HTTP output's */
	const output_kind *http = find_output_by_flag("--http");
	bool heartbeat_posted = !s.heartbeat_url().empty();
	auto of_another_output = [&](const flag &row) {
		for (const output_kind *kind : output_kinds)
			if (kind != s.output.kind && !(kind == http && heartbeat_posted))
				for (const flag &f : kind->settings)
					if (&f == &row)
						return true;
		return false;
	};
	rewrite_texts(s.values,
		      identity_text | identity_header | identity_field | identity_topic |
			      identity_url,
		      [&](const flag &f, const std::string &value) {
			      if (of_another_output(f))
				      return value;
			      try {
				      return expand_identity(
					      value, who,
					      f.where & identity_header  ? identity_use::header
					      : f.where & identity_field ? identity_use::field
					      : f.where & identity_topic ? identity_use::topic
					      : f.where & identity_url   ? identity_use::url
									 : identity_use::text);
			      } catch (const config_error &e) {
				      throw config_error(where + f.name + ": " + e.what());
			      }
		      });
}

} // namespace ds_host
