// Arbitrary configuration through ds-host's parser: the input is a JSON
// configuration file, or (after a first line "-o") NAME=VALUE lines.
// Invariant: either a one-line error, or every value of every instance lies
// inside its option's kind and range; never a crash, never a half-filled block.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <sstream>
#include <string>

#include "host/config/host_config.h"
#include "platform/blob_api.h"
#include "tests/support/test_host.h"

namespace {

[[noreturn]] void violated(const std::string &what)
{
	fprintf(stderr, "invariant violated: %s\n", what.c_str());
	abort();
}

void check_instance(ds_host::instance_config &c)
{
	for (int p = 0; p < c.option_count(); p++) {
		const ds_option &o = c.option(p);
		std::string where = std::string(o.name) + ": ";
		switch (o.kind) {
		case DS_OPTION_TEXT:
			if (!o.value.text)
				violated(where + "no text");
			break;
		case DS_OPTION_INTEGER:
			// A range counts only when min is below max; with equal bounds the value is not
			// checked.
			if (o.min < o.max && (o.value.integer < o.min || o.value.integer > o.max))
				violated(where + "integer out of range");
			break;
		case DS_OPTION_BOOLEAN:
			if (o.value.boolean > 1)
				violated(where + "boolean not 0 or 1");
			break;
		case DS_OPTION_SELECT: {
			bool found = false;
			// The choices end at an entry without a name. No choices at all leaves found false,
			// which is a violation too.
			for (const ds_select_item *s = o.choices; s && s->name; s++)
				found |= s->value == o.value.integer;
			if (!found)
				violated(where + "select value not a choice");
			break;
		}
		case DS_OPTION_LIST: {
			int entries = 0;
			size_t rem = 0;
			blob_attr *pos = nullptr;
			// With no entries the list pointer is not read, so it may be null.
			if (o.count == 0)
				break;
			blob_for_each_attr(pos, o.value.list, rem)
			{
				entries++;
				// Checked before the value is read, so the 16-bit read below only happens on a
				// 16-bit entry.
				if (static_cast<int>(blob_id(pos)) != o.element_type)
					violated(where + "entry of the wrong type");
				if (o.element_type == BLOBMSG_TYPE_INT16) {
					// The cast restores the sign: 0xFFBA becomes -70 before it is compared.
					int16_t v = static_cast<int16_t>(blobmsg_get_u16(pos));
					if (o.min < o.max && (v < o.min || v > o.max))
						violated(where + "entry out of range");
				}
			}
			// The walk stops at a damaged entry, so this also catches a list that is cut short.
			if (entries != o.count)
				violated(where + "count differs from the entries");
			break;
		}
		}
	}
}

// Returns the test host's plug-in whatever the options say; load_run_config takes it as its
// plug-in lookup.
const ds_plugin &the_plugin(const ds_host::options &) { return *host().plugin; }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size > 8192)
		return 0;
	const ds_plugin &plugin = the_plugin(ds_host::options());
	std::string text(reinterpret_cast<const char *>(data), size);
	try {
		if (text.rfind("-o\n", 0) == 0) {
			ds_host::instance_config c(plugin, "1", "1");
			std::istringstream lines(text.substr(3));
			for (std::string line; std::getline(lines, line);) {
				size_t eq = line.find('=');
				// Lines without a name or without an = are skipped. The first = splits: a=b=c sets
				// a to b=c.
				if (eq == std::string::npos || eq == 0)
					continue;
				c.set_text(line.substr(0, eq), line.substr(eq + 1));
			}
			check_instance(c);
		} else {
			ds_host::options o = ds_host::default_options();
			ds_host::give(o, "--config", "fuzz.json");
			for (auto &c : ds_host::load_run_config(o, the_plugin, &text).instances)
				check_instance(*c);
		}
	} catch (const ds_host::config_error &e) {
		// Only config_error is an accepted refusal; other exceptions leave the function and end
		// the run.
		std::string message = e.what();
		if (message.empty() || message.find('\n') != std::string::npos)
			violated("an error that is not one line: " + message);
	}
	return 0;
}
