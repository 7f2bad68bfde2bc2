// --http's settings: its rows, their checks, and its row in the registry
// of outputs; the transfer is in http_output.cpp.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "host/outputs/http_output.h"
#include "host/outputs/output.h"
#include "host/outputs/tls_group.h"

namespace ds_host {

file_stamp stamp_of(const struct stat &st)
{
	file_stamp stamp;
	stamp.device = st.st_dev;
	stamp.inode = st.st_ino;
	stamp.size = st.st_size;
	stamp.modified_s = st.st_mtim.tv_sec;
	stamp.modified_ns = st.st_mtim.tv_nsec;
	stamp.changed_s = st.st_ctim.tv_sec;
	stamp.changed_ns = st.st_ctim.tv_nsec;
	return stamp;
}

/* A bad line is named by its number, never shown: it may hold a secret. */
std::string read_header_file(const std::string &path, std::vector<std::string> *headers,
			     file_stamp *stamp)
{
	FILE *raw = std::fopen(path.c_str(), "r");
	int error = errno;
	std::unique_ptr<FILE, int (*)(FILE *)> file(raw, raw ? std::fclose : nullptr);
	struct stat st;
	if (!file || fstat(fileno(file.get()), &st) != 0 || !S_ISREG(st.st_mode))
		return "--http-header-file: cannot read '" + path + "'" +
		       (file ? ": not a regular file" : ": " + std::string(std::strerror(error)));
	*stamp = stamp_of(st);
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
		headers->push_back(header);
	}
	if (std::ferror(file.get()))
		return "--http-header-file: cannot read '" + path + "'";
	return {};
}

std::string read_secret(const std::string &path, std::string *secret)
{
	FILE *raw = std::fopen(path.c_str(), "r");
	if (!raw)
		return "--http-oauth2-secret-file: cannot read '" + path +
		       "': " + std::strerror(errno);
	std::unique_ptr<FILE, int (*)(FILE *)> file(raw, std::fclose);
	secret->clear();
	char chunk[512];
	while (size_t got = std::fread(chunk, 1, sizeof(chunk), file.get())) {
		secret->append(chunk, got);
		if (secret->size() > 65536)
			break;
	}
	std::fill(chunk, chunk + sizeof(chunk), '\0');
	bool failed = std::ferror(file.get());
	while (!secret->empty() && (secret->back() == '\n' || secret->back() == '\r'))
		secret->pop_back();
	if (failed)
		return "--http-oauth2-secret-file: cannot read '" + path + "'";
	if (secret->size() > 65536)
		return "--http-oauth2-secret-file '" + path + "' is larger than 64 KiB";
	if (secret->empty())
		return "--http-oauth2-secret-file '" + path + "' holds no secret";
	return {};
}

void wipe(std::string *text)
{
	std::fill(text->begin(), text->end(), '\0');
	text->clear();
}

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

/* The file is read at the start to refuse a bad one, and again by the
 * output whenever it changes: its path is the setting. */
std::string take_header_file(setting_values &values, const flag &f, const std::string &path)
{
	std::vector<std::string> headers;
	file_stamp stamp;
	std::string why = read_header_file(path, &headers, &stamp);
	if (!why.empty())
		return why;
	return f.field.store(values, f, path);
}

/* Whether a URL's host is this machine's loopback: nothing sent to it
 * leaves the machine. */
bool loopback_host(const std::string &url)
{
	CURLU *parsed = curl_url();
	std::string host;
	char *part = nullptr;
	if (curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
	    curl_url_get(parsed, CURLUPART_HOST, &part, 0) == CURLUE_OK) {
		host = part;
		curl_free(part);
	}
	curl_url_cleanup(parsed);
	for (char &c : host)
		c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
	struct in_addr v4;
	if (inet_pton(AF_INET, host.c_str(), &v4) == 1)
		return (ntohl(v4.s_addr) >> 24) == 127;
	return host == "[::1]" || host == "localhost";
}

/* The client's secret goes to the token endpoint: over TLS, or to a
 * loopback address (a local agent that holds the real credentials). */
std::string take_token_url(setting_values &values, const flag &f, const std::string &url)
{
	std::string refused = check_http_url(url);
	if (!refused.empty())
		return std::string(f.name) + ": " + refused;
	if (url.rfind("http://", 0) == 0 && !loopback_host(url))
		return std::string(f.name) + ": the client's secret would go in plain text to " +
		       show_url(url) +
		       ": give an https:// URL (plain http:// only to a loopback address)";
	return f.field.store(values, f, url);
}

const char *const encoding_words[] = {"none", "gzip", "zstd", nullptr};

const flag http_settings_rows[] = {
	{"--http-header", nullptr, "'N: V'", nullptr,
	 field<&setting_values::http, &http_settings::headers>(), 0, 0, nullptr, take_header,
	 "an extra header of every POST (repeatable); never printed", 2,
	 output_setting | identity_header},
	{"--http-header-file", nullptr, "FILE", nullptr,
	 field<&setting_values::http, &http_settings::header_file>(), 0, 0, nullptr,
	 take_header_file,
	 "headers of every POST, a line 'Name: value' each,\n"
	 "for those that carry credentials (a command line shows\n"
	 "in process lists); read again once it changed, so that\n"
	 "a token may be replaced in it (rename a new file over it)",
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
	{"--http-oauth2-token-url", nullptr, "URL", nullptr,
	 field<&setting_values::http, &http_settings::oauth2, &oauth2_client::token_url>(), 0, 0,
	 nullptr, take_token_url,
	 "an OAuth2 token endpoint: each POST carries a bearer\n"
	 "token of the client-credentials grant, asked for\n"
	 "before it expires and again at a 401 (https://, or\n"
	 "http:// to a loopback address; the --http-ca rows)",
	 0, output_setting},
	{"--http-oauth2-client-id", nullptr, "ID", nullptr,
	 field<&setting_values::http, &http_settings::oauth2, &oauth2_client::client_id>(), 0, 0,
	 nullptr, nullptr, "the client ID given to the token endpoint", 0,
	 output_setting | identity_text},
	{"--http-oauth2-secret-file", nullptr, "FILE", nullptr,
	 field<&setting_values::http, &http_settings::oauth2, &oauth2_client::secret_file>(), 0, 0,
	 nullptr, take_readable_file,
	 "the file that holds the client's secret (read at\n"
	 "each token request; never on a command line)",
	 0, output_setting},
	{"--http-oauth2-scope", nullptr, "SCOPE", nullptr,
	 field<&setting_values::http, &http_settings::oauth2, &oauth2_client::scope>(), 0, 0,
	 nullptr, nullptr, "the scope asked for (scopes separated by blanks)", 0,
	 output_setting | identity_text},
	{"--http-oauth2-audience", nullptr, "AUDIENCE", nullptr,
	 field<&setting_values::http, &http_settings::oauth2, &oauth2_client::audience>(), 0, 0,
	 nullptr, nullptr, "the audience asked for, for endpoints that take one", 0,
	 output_setting | identity_text},
};

/* An OAuth2 client is whole: its token endpoint, its ID and its secret. */
std::string check_oauth2_settings(const oauth2_client &o)
{
	if (o.token_url.empty()) {
		const std::pair<const char *, const std::string *> parts[] = {
			{"--http-oauth2-client-id", &o.client_id},
			{"--http-oauth2-secret-file", &o.secret_file},
			{"--http-oauth2-scope", &o.scope},
			{"--http-oauth2-audience", &o.audience},
		};
		for (const auto &[name, value] : parts)
			if (!value->empty())
				return std::string(name) +
				       " without --http-oauth2-token-url: it is of an OAuth2 "
				       "client";
		return {};
	}
	if (o.client_id.empty())
		return "--http-oauth2-token-url without --http-oauth2-client-id";
	if (o.secret_file.empty())
		return "--http-oauth2-token-url without --http-oauth2-secret-file (the client's "
		       "secret)";
	std::string secret;
	std::string unread = read_secret(o.secret_file, &secret);
	wipe(&secret);
	return unread;
}

/* A key without its certificate would go unused; a certificate without a
 * key of its own (--http-key, or one in its file) cannot be presented. */
std::string check_http_settings(const std::string &, const setting_values &values)
{
	const tls_settings &s = values.http.tls;
	if (std::string refused = check_oauth2_settings(values.http.oauth2); !refused.empty())
		return refused;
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

/* Any header may carry a token: all of them go to every target, and so
 * does the bearer token of an OAuth2 client. */
std::string headers_sent(const std::string &, const setting_values &values)
{
	const http_settings &s = values.http;
	if (!s.oauth2.token_url.empty())
		return "the bearer token of --http-oauth2-token-url";
	return s.headers.empty() && s.header_file.empty()
		       ? std::string()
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
