/*
 * Judges each instance with a heartbeat interval above 0 on its own for sending a secret over
 * plain HTTP, which throws at once, and all of them together for having somewhere to send. The
 * second verdict waits until the loop ends, since one place among them is enough.
 */
#include <algorithm>
#include <string>

#include "host/config/config_parts.h"

namespace ds_host {

/* A heartbeat needs a place to go; a plain URL never gets what the
 * instance's own output sends only over TLS. */
void check_heartbeats(const std::vector<std::unique_ptr<instance_config>> &configs)
{
	const output_kind *http = find_output_by_flag("--http");
	bool wanted = false, placed = false;
	for (const auto &c : configs) {
		const instance_settings &s = c->settings;
		if (s.heartbeat_s() <= 0)
			continue;
		wanted = true;
		placed |= !s.heartbeat_places().empty();
		const std::string &url = s.heartbeat_url();
		if (url.empty() || http->tls(url))
			continue;
		std::string secret = http->secret_sent(url, s.values);
		std::vector<std::string> targets = s.output.targets();
		// One TLS target in a failover list is enough to count, even when the others are plain.
		bool own_tls = s.output.kind == http &&
			       std::any_of(targets.begin(), targets.end(), http->tls);
		if (!secret.empty() && own_tls)
			throw config_error(
				"instance '" + c->name() + "': --heartbeat-url " + http->show(url) +
				" is plain HTTP and would get " + secret +
				" that the instance sends only over TLS (give an https:// "
				"URL)");
	}
	if (wanted && !placed)
		throw config_error("--heartbeat has nowhere to go: give --heartbeat-url, or "
				   "--heartbeat-topic for an instance with an MQTT output");
}

} // namespace ds_host
