// What names the machine and the instance in what the host sends out: the
// placeholders {hostname}, {instance} and {machine_id} of topics, URLs,
// header values, client IDs and a row's fixed fields, so that one
// configuration serves a fleet.
#pragma once

#include <string>

namespace ds_host {

struct identity {
	std::string hostname;   /* the machine's host name */
	std::string machine_id; /* /etc/machine-id; "" when the machine has none */
	std::string instance;   /* the instance's name */
};

// This machine's identity, for the instance of that name: read anew at
// each call, so that a reload sees a host name changed meanwhile.
identity machine_identity(const std::string &instance);

// Where a placeholder's value goes, and so what it may hold.
enum class identity_use {
	none,   /* no placeholders: the text as it is (a shell command) */
	text,   /* a client ID: any text */
	field,  /* a row's fixed field: any text, and {batch_key}, kept for each batch */
	header, /* a header: no line break */
	url,    /* an HTTP URL: percent-encoded */
	topic,  /* an MQTT URL: no '/', '+', '#', no control character */
};

// text with each placeholder replaced by its value; other braces stay as
// they are. Throws config_error, without quoting text, for an unknown placeholder ({hostnme}), a
// machine ID the machine does not have, or a value that cannot go where it
// is used.
std::string expand_identity(const std::string &text, const identity &who, identity_use use);

} // namespace ds_host
