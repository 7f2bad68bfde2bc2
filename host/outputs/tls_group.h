// The TLS group both network outputs share: a CA, a client certificate,
// its key and the key's passphrase file (tls_settings, each output its own
// rows), and the lowest TLS version (--tls-min-version, one row for both).
#pragma once

#include <string>

#include "host/outputs/output.h"

namespace ds_host {

// A secret file's secret: its first line, without a CR a file written on
// another system ends it with.
std::string first_line_of(const std::string &path);

// The key's passphrase, "" for an unencrypted key. Never logged or shown.
std::string key_passphrase(const tls_settings &tls);

// A passphrase file: readable, with a passphrase in its first line. Never shown.
std::string take_key_passphrase_file(setting_values &values, const flag &f,
				     const std::string &path);

// A secret file's row: readable, with a secret in its first line ("has no
// password in its first line"), never shown.
std::string take_secret_file(setting_values &values, const flag &f, const std::string &path,
			     const char *secret);

// A passphrase without a key of a client certificate to open is refused;
// output names the output's flags ("--http").
std::string check_key_passphrase(const tls_settings &tls, const char *output);

// The words of --tls-min-version, in tls_version's order.
extern const char *const tls_version_words[];

// A row of an output's TLS group: the file of tls_settings (file) in the
// output's own (group, from setting_values), taken when readable.
template <auto output, auto group, auto file>
constexpr flag tls_row(const char *name, const char *help)
{
	return {name,
		nullptr,
		"FILE",
		nullptr,
		field<output, group, file>(),
		0,
		0,
		nullptr,
		file == &tls_settings::key_passphrase_file ? take_key_passphrase_file
							   : take_readable_file,
		help,
		0,
		output_setting};
}

} // namespace ds_host
