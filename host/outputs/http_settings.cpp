// --http's settings: its rows, their checks, and its row in the registry
// of outputs; the transfer is in http_output.cpp.
#include <curl/curl.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include "host/outputs/http_output.h"
#include "host/outputs/output.h"
#include "host/outputs/tls_group.h"

namespace ds_host {

namespace {

std::string check_http_url(const std::string &url)
{
	if (url.rfind("http://", 0) != 0 && url.rfind("https://", 0) != 0)
		return "expects an http:// or https:// URL, got '" + show_url(url) + "'";
	static const char advice[] = "a password in the URL would show in process lists: give the "
				     "credentials as a header in --http-header-file";
	size_t start = url.find("://") + 3;
	size_t at = user_info_end(url, start);
	if (at != std::string::npos && holds_password(url, start, at))
		return advice; /* however the password is written: never echoed */
	CURLU *parsed = curl_url();
	CURLUcode rc = curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0);
	char *password = nullptr;
	if (rc == CURLUE_OK &&
	    curl_url_get(parsed, CURLUPART_PASSWORD, &password, 0) == CURLUE_OK) {
		curl_free(password);
		curl_url_cleanup(parsed);
		return advice;
	}
	curl_url_cleanup(parsed);
	if (rc != CURLUE_OK)
		return "not a URL: '" + show_url(url) + "'";
	return {};
}

std::string take_header(setting_values &values, const flag &f, const std::string &header)
{
	if (header.find(':') == std::string::npos ||
	    header.find_first_of("\r\n") != std::string::npos)
		return "--http-header expects 'Name: value'";
	return f.field.store(values, f, header);
}

/* Headers from a file, one 'Name: value' a line (blank lines skipped); a
 * bad line is named by its number, never shown: it may hold a secret. */
std::string take_header_file(setting_values &values, const flag &, const std::string &path)
{
	FILE *raw = std::fopen(path.c_str(), "r");
	std::unique_ptr<FILE, int (*)(FILE *)> file(raw, raw ? std::fclose : nullptr);
	struct stat st;
	if (!file || fstat(fileno(file.get()), &st) != 0 || !S_ISREG(st.st_mode))
		return "--http-header-file: cannot read '" + path + "'" +
		       (file ? ": not a regular file" : ": " + std::string(std::strerror(errno)));
	char line[8192];
	int number = 0;
	while (std::fgets(line, sizeof(line), file.get())) {
		number++;
		std::string header(line);
		bool whole = !header.empty() && header.back() == '\n';
		header.erase(header.find_last_not_of("\r\n") + 1);
		if (header.find_first_not_of(" \t") == std::string::npos)
			continue;
		if (!whole && !std::feof(file.get()))
			return "--http-header-file '" + path + "': line " + std::to_string(number) +
			       " is longer than 8191 bytes";
		if (header.find(':') == std::string::npos || header.find('\r') != std::string::npos)
			return "--http-header-file '" + path + "': line " + std::to_string(number) +
			       " is not 'Name: value'";
		values.http.headers.push_back(header);
	}
	return {};
}

const char *const encoding_words[] = {"none", "gzip", "zstd", nullptr};

const flag http_settings_rows[] = {
	{"--http-header", nullptr, "'N: V'", nullptr,
	 field<&setting_values::http, &http_settings::headers>(), 0, 0, nullptr, take_header,
	 "an extra header of every POST (repeatable); never printed", 2,
	 output_setting | identity_header},
	{"--http-header-file", nullptr, "FILE", nullptr, no_field(flag_kind::text), 0, 0, nullptr,
	 take_header_file,
	 "headers of every POST, a line 'Name: value' each,\n"
	 "for those that carry credentials (a command line shows\n"
	 "in process lists)",
	 2, output_setting},
	tls_row<&setting_values::http, &http_settings::tls, &tls_settings::ca>(
		"--http-ca", "the CA certificates that verify an https:// peer (default:\n"
			     "the system's); there is no way to turn verification off"),
	tls_row<&setting_values::http, &http_settings::tls, &tls_settings::cert>(
		"--http-cert", "the client's certificate for https:// (PEM; its key too,\n"
			       "unless --http-key), for a collector that requires one"),
	tls_row<&setting_values::http, &http_settings::tls, &tls_settings::key>(
		"--http-key", "the private key of --http-cert (PEM; encrypted, with\n"
			      "--http-key-passphrase-file)"),
	tls_row<&setting_values::http, &http_settings::tls, &tls_settings::key_passphrase_file>(
		"--http-key-passphrase-file",
		"the passphrase of an encrypted --http-key, first line\n"
		"(never on the command line, never printed)"),
	{"--http-compress", nullptr, "HOW", "none",
	 choice<&setting_values::http, &http_settings::encoding>(encoding_words), 0, 0, nullptr,
	 nullptr,
	 "none (the default), gzip or zstd: each POST's body\n"
	 "compressed, with its Content-Encoding",
	 0, output_setting},
};

/* A key without its certificate would go unused; a certificate without a
 * key of its own (--http-key, or one in its file) cannot be presented. */
std::string check_http_settings(const std::string &, const setting_values &values)
{
	const tls_settings &s = values.http.tls;
	if (std::string refused = check_key_passphrase(s, "--http"); !refused.empty())
		return refused;
	if (s.cert.empty() && !s.key.empty())
		return "--http-key without --http-cert: a key is of a client certificate";
	if (!s.cert.empty() && s.key.empty()) {
		std::ifstream in(s.cert);
		std::string line;
		while (std::getline(in, line))
			if (line.rfind("-----BEGIN ", 0) == 0 &&
			    line.find("PRIVATE KEY-----") != std::string::npos)
				return {};
		return "--http-cert without --http-key, and '" + s.cert + "' holds no private key";
	}
	return {};
}

bool is_https(const std::string &url) { return url.rfind("https://", 0) == 0; }

/* Any header may carry a token: all of them go to every target. */
std::string headers_sent(const std::string &, const setting_values &values)
{
	return values.http.headers.empty() ? std::string()
					   : "the headers of --http-header and --http-header-file";
}

/* A header whose name says it carries credentials; its value never shown. */
std::string credential_header_on_command_line(const flag &f, const std::string &header)
{
	if (!(f.where & identity_header)) /* not a header's row */
		return {};
	std::string name = header.substr(0, header.find(':'));
	name.erase(0, name.find_first_not_of(" \t"));
	name.erase(name.find_last_not_of(" \t") + 1);
	std::string folded = name;
	for (char &c : folded)
		c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
	bool credential = folded == "cookie";
	for (const char *word : {"auth", "token", "key", "secret"})
		credential = credential || folded.find(word) != std::string::npos;
	if (!credential)
		return {};
	return "--http-header '" + one_line(name) +
	       ": ...' would show its credentials in process lists: give it in "
	       "--http-header-file (or in the configuration file)";
}

} // namespace

/* its row in the registry (output.cpp) */
extern const output_kind http_output_kind = {
	"--http",
	"http",
	"URL",
	"POST each batch to URL (http:// or https://, the\n"
	"peer verified) over a connection kept across\n"
	"batches; a 2xx answer means delivered; 408, 429,\n"
	"5xx and a wrong target's 3xx, 401, 403, 404, 405,\n"
	"407 and 421 are retried, honouring Retry-After;\n"
	"other 4xx are refusals, kept and retried every\n"
	"--max-backoff (or set aside: --dead-letter-file)",
	make_http_output,
	check_http_url,
	show_url,
	list_of(http_settings_rows),
	network_rows,
	output_kind::with_network_settings,
	nullptr, /* its files were read when their flags were taken */
	check_http_settings,
	identity_use::url,
	nullptr,
	true,
	is_https,
	headers_sent,
	credential_header_on_command_line,
};

} // namespace ds_host
