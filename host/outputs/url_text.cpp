// URLs as they may be printed: credentials masked, for every output, and
// the proxy libcurl takes from the environment, for the log.
#include "host/outputs/url_text.h"

#include <cstdlib>

namespace ds_host {

/* a ':' that is no port's (digits, then the path, query or fragment, or the end) */
bool holds_password(const std::string &url, size_t start, size_t at)
{
	size_t colon = url.find(':', start);
	if (colon == std::string::npos || colon > at)
		return false;
	size_t end = url.find_first_of("/?#@", colon + 1);
	bool digits = end != colon + 1 && url.find_first_not_of("0123456789", colon + 1) == end;
	return !(digits && (end == std::string::npos || url[end] != '@'));
}

/* A password with an unencoded '/', '?' or '#' moves the '@' past where a
 * parser would stop. */
size_t user_info_end(const std::string &url, size_t start)
{
	size_t separator = url.find_first_of("/?#", start);
	size_t last = url.rfind('@');
	if (last == std::string::npos || last < start)
		return std::string::npos;
	if (separator != std::string::npos && last > separator && holds_password(url, start, last))
		return last;
	size_t at = separator == std::string::npos ? last : url.rfind('@', separator);
	return at == std::string::npos || at < start ? std::string::npos : at;
}

/* without user-info, which may hold a password, and with the values of its
 * query masked (?token=…) */
std::string show_url(const std::string &url)
{
	size_t scheme = url.find("://");
	if (scheme == std::string::npos)
		return url;
	size_t start = scheme + 3;
	size_t at = user_info_end(url, start);
	std::string shown =
		at == std::string::npos ? url : url.substr(0, start) + url.substr(at + 1);
	size_t query = shown.find_first_of("?#", start);
	if (query == std::string::npos)
		return shown;
	std::string masked = shown.substr(0, query);
	for (size_t i = query; i < shown.size();) {
		char mark = shown[i]; /* ?, & or # */
		size_t next = mark == '#' ? shown.size() : shown.find_first_of("&#", i + 1);
		if (next == std::string::npos)
			next = shown.size();
		std::string part = shown.substr(i + 1, next - i - 1);
		size_t eq = part.find('=');
		masked += mark;
		masked += eq == std::string::npos ? (part.empty() ? "" : "\u2026")
						  : part.substr(0, eq + 1) + "\u2026";
		i = next;
	}
	return masked;
}

namespace {

/* A proxy variable's value as it may be printed: libcurl takes one without
 * a scheme as http://, user-info and all, and so is it masked. */
std::string show_proxy(const std::string &proxy)
{
	if (proxy.find("://") != std::string::npos)
		return show_url(proxy);
	return show_url("http://" + proxy).substr(7);
}

} // namespace

/* libcurl's rules: the scheme's variable, then all_proxy, unless no_proxy
 * names the host or a domain it is in */
std::string proxy_for(const std::string &url)
{
	bool tls = url.rfind("https://", 0) == 0;
	const char *proxy = getenv(tls ? "https_proxy" : "http_proxy");
	if (!proxy && tls)
		proxy = getenv("HTTPS_PROXY");
	if (!proxy)
		proxy = getenv("all_proxy");
	if (!proxy)
		proxy = getenv("ALL_PROXY");
	if (!proxy || !*proxy)
		return {};
	const char *no_proxy = getenv("no_proxy");
	if (!no_proxy)
		no_proxy = getenv("NO_PROXY");
	if (no_proxy) {
		size_t start = url.find("://") + 3;
		std::string host = url.substr(start, url.find_first_of(":/?#", start) - start);
		host = host.substr(host.rfind('@') == std::string::npos ? 0 : host.rfind('@') + 1);
		std::string list = no_proxy;
		for (size_t at = 0; at <= list.size();) {
			size_t comma = list.find(',', at);
			std::string entry = list.substr(
				at, comma == std::string::npos ? std::string::npos : comma - at);
			entry.erase(0, entry.find_first_not_of(" \t"));
			entry.erase(entry.find_last_not_of(" \t") + 1);
			if (!entry.empty() && entry[0] == '.')
				entry.erase(0, 1);
			if (entry == "*" ||
			    (!entry.empty() && host.size() >= entry.size() &&
			     host.compare(host.size() - entry.size(), entry.size(), entry) == 0 &&
			     (host.size() == entry.size() ||
			      host[host.size() - entry.size() - 1] == '.')))
				return {};
			if (comma == std::string::npos)
				break;
			at = comma + 1;
		}
	}
	return show_proxy(proxy);
}

} // namespace ds_host
