#include "host/common/identity.h"

#include <unistd.h>

#include <cctype>
#include <fstream>

#include "host/common/text.h"

namespace ds_host {

namespace {

std::string read_machine_id()
{
	std::ifstream in("/etc/machine-id");
	std::string id;
	std::getline(in, id);
	// When the file cannot be read, id stays empty, and expand_identity refuses {machine_id} on
	// that.
	while (!id.empty() && std::isspace(static_cast<unsigned char>(id.back())))
		id.pop_back();
	return id;
}

bool unreserved(unsigned char c)
{
	return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

/* The value as it may stand where it is used; refused as config_error. The
 * text around it is never quoted: a header may hold a secret. */
std::string placed(const std::string &name, const std::string &value, identity_use use)
{
	auto refuse = [&](const char *why) {
		throw config_error("{" + name + "} is '" + value + "', which " + why);
	};
	switch (use) {
	case identity_use::none:
	case identity_use::text:
	case identity_use::field: return value;
	case identity_use::header:
		if (value.find_first_of("\r\n") != std::string::npos)
			refuse("cannot go into a header (a line break)");
		return value;
	case identity_use::topic:
		for (unsigned char c : value)
			if (c == '/' || c == '+' || c == '#' || c < 0x20 || c == 0x7f)
				refuse("cannot go into an MQTT topic (only one level, no "
				       "wildcard)");
		return value;
	case identity_use::url: {
		static const char digits[] = "0123456789ABCDEF";
		std::string out;
		for (unsigned char c : value)
			if (unreserved(c))
				out += static_cast<char>(c);
			else
				out += std::string("%") + digits[c >> 4] + digits[c & 15];
		return out;
	}
	}
	return value;
}

} // namespace

identity machine_identity(const std::string &instance)
{
	char hostname[256] = {};
	if (gethostname(hostname, sizeof(hostname) - 1) != 0)
		hostname[0] = '\0';
	return {hostname, read_machine_id(), instance};
}

std::string expand_identity(const std::string &text, const identity &who, identity_use use)
{
	if (use == identity_use::none)
		return text;
	std::string out;
	size_t at = 0;
	for (size_t open; (open = text.find('{', at)) != std::string::npos;) {
		size_t close = open + 1;
		while (close < text.size() &&
		       (std::islower(static_cast<unsigned char>(text[close])) ||
			text[close] == '_'))
			close++;
		out += text.substr(at, open - at);
		if (close == open + 1 || close >= text.size() || text[close] != '}') {
			out += '{'; /* no placeholder: a brace of the text's own */
			at = open + 1;
			continue;
		}
		std::string name = text.substr(open + 1, close - open - 1);
		if (name == "batch_key" && use == identity_use::field) {
			out += "{batch_key}"; /* each batch's own, once it is known */
			at = close + 1;
			continue;
		}
		const std::string *value = name == "hostname"     ? &who.hostname
					   : name == "instance"   ? &who.instance
					   : name == "machine_id" ? &who.machine_id
								  : nullptr;
		if (!value)
			throw config_error("the placeholder {" + name +
					   "} is unknown (there are {hostname}, {instance} and "
					   "{machine_id}" +
					   (use == identity_use::field ? ", and {batch_key}" : "") +
					   ")");
		if (value->empty() && name == "machine_id")
			throw config_error("{machine_id} has no value: the machine has no "
					   "/etc/machine-id");
		out += placed(name, *value, use);
		at = close + 1;
	}
	return out + text.substr(at);
}

} // namespace ds_host
