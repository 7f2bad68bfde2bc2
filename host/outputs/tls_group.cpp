#include "host/outputs/tls_group.h"

#include <algorithm>
#include <fstream>

namespace ds_host {

const char *const tls_version_words[] = {"1.2", "1.3", nullptr};

std::string first_line_of(const std::string &path)
{
	std::ifstream in(path);
	std::string line;
	std::getline(in, line);
	if (!line.empty() && line.back() == '\r')
		line.pop_back();
	return line;
}

std::string key_passphrase(const tls_settings &tls)
{
	return tls.key_passphrase_file.empty() ? std::string()
					       : first_line_of(tls.key_passphrase_file);
}

std::string take_secret_file(setting_values &values, const flag &f, const std::string &path,
			     const char *secret)
{
	std::string refused = take_readable_file(values, f, path);
	if (!refused.empty())
		return refused;
	std::string first = first_line_of(path);
	if (first.empty())
		return std::string(f.name) + " '" + path + "' has no " + secret +
		       " in its first line";
	std::fill(first.begin(), first.end(), '\0');
	return {};
}

std::string take_key_passphrase_file(setting_values &values, const flag &f, const std::string &path)
{
	return take_secret_file(values, f, path, "passphrase");
}

std::string check_key_passphrase(const tls_settings &tls, const char *output)
{
	if (!tls.key_passphrase_file.empty() && tls.cert.empty())
		return std::string(output) + "-key-passphrase-file without " + output +
		       "-cert: a passphrase opens the key of a client certificate";
	return {};
}

} // namespace ds_host
