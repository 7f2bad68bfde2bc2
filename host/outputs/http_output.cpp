// --http URL: each batch one POST over a connection kept across batches,
// with a bearer token of an OAuth2 client when one is given;
// a 2xx answer is a delivery. Transfers move on from the host's loop.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "host/common/identity.h"
#include "host/common/signals.h"
#include "host/outputs/compression.h"
#include "host/outputs/http_answer.h"
#include "host/outputs/oauth2_token.h"
#include "host/outputs/output.h"
#include "platform/norv_logger.h"

namespace ds_host {

namespace {

/* Whether the text from start to the '@' at holds a password: a ':' that
 * is no port's (digits, then the path, query or fragment, or the end). */
bool holds_password(const std::string &url, size_t start, size_t at)
{
	size_t colon = url.find(':', start);
	if (colon == std::string::npos || colon > at)
		return false;
	size_t end = url.find_first_of("/?#@", colon + 1);
	bool digits = end != colon + 1 && url.find_first_not_of("0123456789", colon + 1) == end;
	return !(digits && (end == std::string::npos || url[end] != '@'));
}

/* Where a URL's user-info ends, its '@'; npos for none. A password with an
 * unencoded '/', '?' or '#' moves it past where a parser would stop. */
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

/* The URL as it may be printed: without user-info, which may hold a
 * password, and with the values of its query masked (?token=…). */
std::string without_user_info(const std::string &url)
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

struct curl_global {
	curl_global() { curl_global_init(CURL_GLOBAL_DEFAULT); }
	~curl_global() { curl_global_cleanup(); }
};

void init_curl() { static curl_global once; }

/* The first line of an answer's body, kept short for the log. */
size_t collect_body(char *data, size_t size, size_t count, void *user)
{
	std::string *body = static_cast<std::string *>(user);
	size_t bytes = size * count;
	if (body->size() < 512)
		body->append(data, std::min(bytes, 512 - body->size()));
	return bytes;
}

/* An HTTP-date in the form senders must use ("Sun, 06 Nov 1994 08:49:37
 * GMT"), in seconds since the epoch, or -1. Parsed here: libcurl's own
 * parser returns its time_t, 32 bits in a 32-bit build of it. */
long long http_date(const std::string &text)
{
	struct tm fields {};
	const char *end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &fields);
	if (!end || *end)
		return -1;
	return static_cast<long long>(timegm(&fields));
}

/* What the headers of an answer said, as they arrive. */
struct answer_state {
	long long retry_after_s = -1;
	long status = 0;       /* of the last status line: 1xx come before the answer */
	bool accepted = false; /* the headers of a 2xx are complete */
	std::chrono::steady_clock::time_point accepted_at{};
};

/* How long the body of a 2xx may take: the status line decided, and a body
 * that does not end must not turn a delivery into a failure. */
constexpr std::chrono::milliseconds body_after_acceptance(2000);

/* The status of each status line, the end of a 2xx's headers, and
 * Retry-After as seconds or as an HTTP-date, in 64 bits: the host caps it
 * at --max-backoff, and a 32-bit long would overflow on the way there. */
size_t collect_header(char *data, size_t size, size_t count, void *user)
{
	size_t bytes = size * count;
	answer_state *answer = static_cast<answer_state *>(user);
	if (bytes > 5 && std::strncmp(data, "HTTP/", 5) == 0) {
		const char *blank = static_cast<const char *>(std::memchr(data, ' ', bytes));
		answer->status = blank ? std::strtol(blank + 1, nullptr, 10) : 0;
		answer->accepted = false;
	} else if ((bytes == 2 && data[0] == '\r') || (bytes == 1 && data[0] == '\n')) {
		if (answer->status >= 200 && answer->status < 300) {
			answer->accepted = true;
			answer->accepted_at = std::chrono::steady_clock::now();
		}
	}
	static const char name[] = "retry-after:";
	if (bytes > sizeof(name) - 1 && strncasecmp(data, name, sizeof(name) - 1) == 0) {
		std::string value(data + sizeof(name) - 1, bytes - (sizeof(name) - 1));
		value.erase(0, value.find_first_not_of(" \t"));
		value.erase(value.find_last_not_of(" \t\r\n") + 1);
		long long seconds = -1;
		char *end = nullptr;
		errno = 0;
		long long number = std::strtoll(value.c_str(), &end, 10);
		if (!value.empty() && *end == '\0' && number >= 0)
			seconds = errno == ERANGE ? LLONG_MAX : number;
		else if (long long date = http_date(value); date >= 0)
			seconds = std::max<long long>(0,
						      date - static_cast<long long>(time(nullptr)));
		if (seconds >= 0)
			answer->retry_after_s = seconds;
	}
	return bytes;
}

/* A proxy variable's value as it may be printed: libcurl takes one without
 * a scheme as http://, user-info and all, and so is it masked. */
std::string show_proxy(const std::string &proxy)
{
	if (proxy.find("://") != std::string::npos)
		return show_url(proxy);
	return show_url("http://" + proxy).substr(7);
}

/* The proxy libcurl takes from the environment for url, as it may be
 * printed, or "" when none applies. */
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

/* The token endpoint of the client-credentials grant; token_url "" for none. */
struct oauth2_client {
	std::string token_url, client_id, secret_file, scope, audience;
};

/* The output's settings, read once from its rows' values. */
struct http_settings {
	std::vector<std::string> headers;
	std::string header_file; /* read again whenever it changes */
	body_encoding encoding = body_encoding::none;
	std::string ca, cert, key;
	long connect_timeout_ms = 0, delivery_timeout_ms = 0;
	bool ndjson = false; /* the body a row a line */
	oauth2_client oauth2;
};
http_settings read_http_settings(const setting_values &values);

/* A file's identity and version as stat says them: a sidecar writing it
 * anew, or renaming another over it, changes one of them. */
struct file_stamp {
	dev_t device = 0;
	ino_t inode = 0;
	off_t size = -1;
	long long modified_s = 0, modified_ns = 0, changed_s = 0, changed_ns = 0;
	bool operator==(const file_stamp &o) const
	{
		return device == o.device && inode == o.inode && size == o.size &&
		       modified_s == o.modified_s && modified_ns == o.modified_ns &&
		       changed_s == o.changed_s && changed_ns == o.changed_ns;
	}
};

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

std::string read_header_file(const std::string &path, std::vector<std::string> *headers,
			     file_stamp *stamp);

/* The name of a 'Name: value' header, folded to lower case. */
std::string header_name(const std::string &header)
{
	std::string name = header.substr(0, header.find(':'));
	name.erase(0, name.find_first_not_of(" \t"));
	name.erase(name.find_last_not_of(" \t") + 1);
	for (char &c : name)
		c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
	return name;
}

/* The secret of the client, the whole file but its trailing line breaks,
 * read at each token request so that it may be changed in place. */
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

/* A token endpoint's answer, whole: it holds the token. */
struct token_body {
	std::string text;
	bool too_large = false;
};
constexpr size_t most_token_body = 65536;

size_t collect_token_body(char *data, size_t size, size_t count, void *user)
{
	token_body *body = static_cast<token_body *>(user);
	size_t bytes = size * count;
	if (body->text.size() + bytes > most_token_body)
		body->too_large = true;
	else
		body->text.append(data, bytes);
	return bytes;
}

/* Overwrites a string that held a secret before it is let go. */
void wipe(std::string *text)
{
	std::fill(text->begin(), text->end(), '\0');
	text->clear();
}

/* A descriptor libcurl watches, with the events it wants. */
struct curl_socket_wait {
	curl_socket_t fd;
	short events;
};

/* What poll said of a descriptor, as libcurl's own waiting would tell it:
 * a hang-up or an error makes a socket it reads readable, so that the
 * read says what happened (an empty reply, a reset). */
int select_bits(const struct pollfd &p)
{
	int bits = 0;
	if ((p.events & POLLIN) && (p.revents & (POLLIN | POLLERR | POLLHUP)))
		bits |= CURL_CSELECT_IN;
	if (p.revents & POLLOUT)
		bits |= CURL_CSELECT_OUT;
	if ((p.revents & (POLLPRI | POLLNVAL)) ||
	    ((p.events & POLLOUT) && (p.revents & (POLLERR | POLLHUP))))
		bits |= CURL_CSELECT_ERR;
	return bits;
}

/* Each output has a multi handle of its own with its easy handles, one for
 * the batches and, with an OAuth2 client, one for the token endpoint: the
 * multi handle's connection cache keeps the connections from batch to
 * batch, and libcurl says through its callbacks which sockets to wait on
 * and when to call it again, so that a transfer moves on from the host's
 * loop. A delivery that needs a token first asks for it, then posts. */
class http_output : public output {
public:
	http_output(const std::string &url, const http_settings &settings,
		    const std::string &instance)
		: url_(url), shown_(show_url(url)), proxy_(proxy_for(url)),
		  compressor_(settings.encoding), header_file_(settings.header_file),
		  instance_(instance), oauth2_(settings.oauth2)
	{
		init_curl();
		curl_ = curl_easy_init();
		multi_ = curl_multi_init();
		for (const std::string &header : settings.headers)
			if (!replaced_by_token(header))
				headers_ = curl_slist_append(headers_, header.c_str());
		if (const char *encoding = compressor_.content_encoding())
			headers_ = curl_slist_append(
				headers_, (std::string("Content-Encoding: ") + encoding).c_str());
		headers_ = curl_slist_append(headers_,
					     settings.ndjson ? "Content-Type: application/x-ndjson"
							     : "Content-Type: application/json");
		headers_ = curl_slist_append(headers_, "Expect:"); /* no 100-continue round trip */
		if (!curl_ || !multi_)
			return;
		curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, on_socket);
		curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
		curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, on_timer);
		curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
		set_transport(curl_, url_, settings);
		curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers_);
		curl_easy_setopt(curl_, CURLOPT_POST, 1L);
		curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, collect_body);
		curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &body_);
		curl_easy_setopt(curl_, CURLOPT_HEADERFUNCTION, collect_header);
		curl_easy_setopt(curl_, CURLOPT_HEADERDATA, &answer_);
		curl_easy_setopt(curl_, CURLOPT_ERRORBUFFER, error_);
		if (oauth2_.token_url.empty())
			return;
		token_shown_ = show_url(oauth2_.token_url);
		token_proxy_ = proxy_for(oauth2_.token_url);
		token_request_ = token_request_body(oauth2_.scope, oauth2_.audience);
		token_curl_ = curl_easy_init();
		token_headers_ = curl_slist_append(
			token_headers_, "Content-Type: application/x-www-form-urlencoded");
		token_headers_ = curl_slist_append(token_headers_, "Accept: application/json");
		token_headers_ = curl_slist_append(token_headers_, "Expect:");
		if (!token_curl_)
			return;
		set_transport(token_curl_, oauth2_.token_url, settings);
		curl_easy_setopt(token_curl_, CURLOPT_HTTPHEADER, token_headers_);
		curl_easy_setopt(token_curl_, CURLOPT_POST, 1L);
		curl_easy_setopt(token_curl_, CURLOPT_POSTFIELDS, token_request_.data());
		curl_easy_setopt(token_curl_, CURLOPT_POSTFIELDSIZE_LARGE,
				 static_cast<curl_off_t>(token_request_.size()));
		/* the client's credentials as HTTP Basic, each form-encoded first */
		curl_easy_setopt(token_curl_, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
		curl_easy_setopt(token_curl_, CURLOPT_WRITEFUNCTION, collect_token_body);
		curl_easy_setopt(token_curl_, CURLOPT_WRITEDATA, &token_body_);
		curl_easy_setopt(token_curl_, CURLOPT_HEADERFUNCTION, collect_header);
		curl_easy_setopt(token_curl_, CURLOPT_HEADERDATA, &token_answer_);
		curl_easy_setopt(token_curl_, CURLOPT_ERRORBUFFER, error_);
	}
	~http_output() override
	{
		if (transfer_ != transfer::none)
			curl_multi_remove_handle(multi_, handle_of(transfer_));
		if (curl_)
			curl_easy_cleanup(curl_);
		if (token_curl_)
			curl_easy_cleanup(token_curl_);
		if (multi_)
			curl_multi_cleanup(multi_); /* closes the connections kept */
		curl_slist_free_all(batch_headers_);
		curl_slist_free_all(headers_);
		curl_slist_free_all(token_headers_);
		wipe(&token_);
	}

	void begin(const std::string &line, const std::string &key) override
	{
		outcome_.clear();
		if (!curl_ || !multi_ || (!oauth2_.token_url.empty() && !token_curl_)) {
			finish(delivery_result::failed("cannot make an HTTP handle"));
			return;
		}
		std::string unread = refresh_file_headers();
		if (!unread.empty()) {
			/* never the headers of before: they may carry a token revoked since */
			finish(delivery_result::failed_at(shown_, unread));
			return;
		}
		if (compressor_.content_encoding()) {
			if (!compressor_.compress(line, &sending_)) {
				finish(delivery_result::failed_at(
					shown_, std::string("cannot compress the batch (") +
							compressor_.content_encoding() + ")"));
				return;
			}
		} else {
			sending_ = line; /* libcurl reads it while the transfer lasts */
		}
		key_ = key;
		renewed_on_refusal_ = false;
		token_asked_for_this_ = false;
		if (!oauth2_.token_url.empty() && !token_usable())
			ask_for_token(transfer::post);
		else
			post();
	}

	bool take_result(delivery_result *result) override { return outcome_.take(result); }

	/* The sockets libcurl waits on, its time, and the end of a 2xx's body
	 * time; between deliveries what it may watch of the connections kept. */
	void add_waits(const output_waits &waits) override
	{
		for (const curl_socket_wait &s : sockets_)
			waits.want(s.fd, s.events);
		if (timer_ != output_clock::time_point::max())
			waits.by(timer_);
		if (transfer_ != transfer::none && transfer_ != transfer::token && answer_.accepted)
			waits.by(answer_.accepted_at + body_after_acceptance);
	}

	void advance(const struct pollfd *fds, size_t count) override
	{
		if (!multi_)
			return;
		int running = 0;
		for (size_t i = 0; i < count; i++)
			if (fds[i].revents)
				curl_multi_socket_action(multi_, fds[i].fd, select_bits(fds[i]),
							 &running);
		if (timer_ <= output_clock::now()) {
			/* one shot: libcurl sets the next time, if any, in the call */
			timer_ = output_clock::time_point::max();
			curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
		}
		int left = 0;
		while (CURLMsg *message = curl_multi_info_read(multi_, &left))
			if (message->msg == CURLMSG_DONE && transfer_ != transfer::none &&
			    message->easy_handle == handle_of(transfer_))
				end(message->data.result);
		if (transfer_ != transfer::none && transfer_ != transfer::token &&
		    answer_.accepted &&
		    output_clock::now() - answer_.accepted_at >= body_after_acceptance)
			end(CURLE_ABORTED_BY_CALLBACK); /* the body left unread, the connection closed */
	}

	void abandon() override
	{
		if (transfer_ == transfer::none)
			return;
		transfer after = after_token_;
		bool head = transfer_ == transfer::head ||
			    (transfer_ == transfer::token && after == transfer::head);
		stop();
		if (!head)
			finish(stopped_during_delivery());
	}

	/* A HEAD request with the headers (and a token first, with an OAuth2
	 * client): the peer reached (TLS verified) and the credentials shown,
	 * no row sent; 401 and 403 refuse them. */
	bool try_connect(std::string *found) override
	{
		if (!curl_ || !multi_ || (!oauth2_.token_url.empty() && !token_curl_)) {
			*found = "cannot make an HTTP handle";
			return false;
		}
		if (transfer_ != transfer::none) {
			*found = shown_ + ": a delivery is under way";
			return false;
		}
		head_failure_.clear();
		head_result_ = CURLE_OK;
		curl_easy_setopt(curl_, CURLOPT_NOBODY, 1L);
		bool stopped = !head_alone();
		curl_easy_setopt(curl_, CURLOPT_NOBODY, 0L);
		curl_easy_setopt(curl_, CURLOPT_POST, 1L);
		if (stopped) {
			*found = shown_ + ": stopped by a signal";
			return false;
		}
		if (!head_failure_.empty()) {
			*found = head_failure_;
			return false;
		}
		if (head_result_ != CURLE_OK) {
			*found = failure(head_result_).text();
			return false;
		}
		long status = 0;
		curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status);
		bool refused = status == 401 || status == 403 || status == 407;
		*found = shown_ +
			 (refused ? ": the credentials were refused (HTTP " : ": reached (HTTP ") +
			 std::to_string(status) + " to a HEAD request)" +
			 (oauth2_.token_url.empty() ? "" : " with a token from " + token_shown_);
		return !refused;
	}

private:
	enum class transfer { none, post, head, token };

	/* What the batches' and the token's handles share: the peer verified,
	 * the time-outs, no redirect followed. */
	static void set_transport(CURL *curl, const std::string &url, const http_settings &settings)
	{
		curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
		curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
		curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, settings.connect_timeout_ms);
		curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, settings.delivery_timeout_ms);
		curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
		curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
		if (!settings.ca.empty())
			curl_easy_setopt(curl, CURLOPT_CAINFO, settings.ca.c_str());
		if (!settings.cert.empty())
			curl_easy_setopt(curl, CURLOPT_SSLCERT, settings.cert.c_str());
		if (!settings.key.empty())
			curl_easy_setopt(curl, CURLOPT_SSLKEY, settings.key.c_str());
		curl_easy_setopt(curl, CURLOPT_USERAGENT, "ds-host/" DS_HOST_VERSION);
		curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
		curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
	}

	static int on_socket(CURL *, curl_socket_t fd, int what, void *user, void *)
	{
		std::vector<curl_socket_wait> &sockets = static_cast<http_output *>(user)->sockets_;
		auto found = std::find_if(sockets.begin(), sockets.end(),
					  [fd](const curl_socket_wait &s) { return s.fd == fd; });
		short events = static_cast<short>(((what & CURL_POLL_IN) ? POLLIN : 0) |
						  ((what & CURL_POLL_OUT) ? POLLOUT : 0));
		if (what == CURL_POLL_REMOVE || events == 0) {
			if (found != sockets.end())
				sockets.erase(found);
		} else if (found == sockets.end()) {
			sockets.push_back({fd, events});
		} else {
			found->events = events;
		}
		return 0;
	}

	static int on_timer(CURLM *, long timeout_ms, void *user)
	{
		static_cast<http_output *>(user)->timer_ =
			timeout_ms < 0
				? output_clock::time_point::max()
				: output_clock::now() + std::chrono::milliseconds(timeout_ms);
		return 0;
	}

	CURL *handle_of(transfer kind) const
	{
		return kind == transfer::token ? token_curl_ : curl_;
	}

	/* With an OAuth2 client its token is the Authorization: another would
	 * be sent beside it. */
	bool replaced_by_token(const std::string &header) const
	{
		return !oauth2_.token_url.empty() && header_name(header) == "authorization";
	}

	/* The headers of --http-header-file as the file is now: one stat before
	 * each delivery, and the file read again when it changed. Why it cannot
	 * be used, or "". */
	std::string refresh_file_headers()
	{
		if (header_file_.empty())
			return {};
		struct stat st;
		if (stat(header_file_.c_str(), &st) != 0) {
			int error = errno;
			file_headers_read_ = false;
			return "--http-header-file: cannot read '" + header_file_ +
			       "': " + std::strerror(error);
		}
		if (file_headers_read_ && stamp_of(st) == file_stamp_)
			return {};
		file_headers_read_ = false;
		file_headers_.clear();
		std::vector<std::string> headers;
		file_stamp stamp;
		std::string why = read_header_file(header_file_, &headers, &stamp);
		if (!why.empty())
			return why;
		identity who = machine_identity(instance_);
		try {
			for (std::string &header : headers)
				header = expand_identity(header, who, identity_use::header);
		} catch (const config_error &e) {
			return "--http-header-file '" + header_file_ + "': " + e.what();
		}
		file_headers_ = std::move(headers);
		file_stamp_ = stamp;
		file_headers_read_ = true;
		return {};
	}

	bool token_usable() const
	{
		return !token_.empty() && output_clock::now() < token_renewal_;
	}

	void add_batch_header(const char *header)
	{
		if (curl_slist *more = curl_slist_append(batch_headers_, header))
			batch_headers_ = more;
	}

	/* The configured headers, the file's, the token and the batch's key,
	 * for this transfer */
	void set_batch_headers()
	{
		curl_slist_free_all(batch_headers_);
		batch_headers_ = nullptr;
		for (const curl_slist *h = headers_; h; h = h->next)
			add_batch_header(h->data);
		for (const std::string &header : file_headers_)
			if (!replaced_by_token(header))
				add_batch_header(header.c_str());
		if (!token_.empty()) {
			std::string authorization = "Authorization: Bearer " + token_;
			add_batch_header(authorization.c_str());
			wipe(&authorization);
		}
		if (!key_.empty())
			add_batch_header(("Idempotency-Key: " + key_).c_str());
		curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, batch_headers_);
	}

	void post()
	{
		set_batch_headers();
		curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, sending_.data());
		curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE_LARGE,
				 static_cast<curl_off_t>(sending_.size()));
		if (!start(transfer::post))
			finish(failure(CURLE_FAILED_INIT));
	}

	/* The token request, then the transfer `after` with its token. */
	void ask_for_token(transfer after)
	{
		wipe(&token_);
		after_token_ = after;
		token_asked_for_this_ = true;
		std::string secret;
		std::string unread = read_secret(oauth2_.secret_file, &secret);
		if (!unread.empty()) {
			token_failed(delivery_result::failed_at(shown_, unread));
			return;
		}
		std::string user = form_encode(oauth2_.client_id), password = form_encode(secret);
		wipe(&secret);
		curl_easy_setopt(token_curl_, CURLOPT_USERNAME, user.c_str());
		curl_easy_setopt(token_curl_, CURLOPT_PASSWORD,
				 password.c_str()); /* libcurl copies it */
		wipe(&password);
		wipe(&token_body_.text);
		token_body_.too_large = false;
		token_answer_ = answer_state();
		token_asked_at_ = output_clock::now();
		if (!start(transfer::token))
			token_failed(token_failure(CURLE_FAILED_INIT));
	}

	/* The token's answer: the transfer waiting for it starts, or the
	 * delivery fails as the target's does, retried with the back-off. */
	void token_ended(CURLcode rc)
	{
		long status = 0;
		curl_easy_getinfo(token_curl_, CURLINFO_RESPONSE_CODE, &status);
		delivery_result transport_failure = token_failure(rc);
		stop();
		if (rc != CURLE_OK) {
			token_failed(std::move(transport_failure));
			return;
		}
		if (token_body_.too_large) {
			wipe(&token_body_.text);
			token_failed(delivery_result::failed_at(
				shown_, "cannot get a token from " + token_shown_ +
						": its answer is larger than 64 KiB"));
			return;
		}
		token_answer got =
			parse_token_answer(status, token_body_.text, token_answer_.retry_after_s);
		wipe(&token_body_.text);
		if (!got.ok) {
			delivery_result failed = delivery_result::failed_at(
				shown_,
				"cannot get a token from " + token_shown_ + ": " + got.error);
			failed.retry_after_ms = got.retry_after_ms;
			token_failed(std::move(failed));
			return;
		}
		token_ = std::move(got.access_token);
		token_renewal_ = got.lifetime.count() == 0 ? output_clock::time_point::max()
							   : token_asked_at_ + got.lifetime -
								     renewal_skew(got.lifetime);
		wipe(&got.access_token);
		if (after_token_ == transfer::post) {
			post();
		} else if (!start(transfer::head)) {
			head_result_ = CURLE_FAILED_INIT;
		}
	}

	void token_failed(delivery_result failed)
	{
		if (after_token_ == transfer::head)
			head_failure_ = failed.text();
		else
			finish(std::move(failed));
	}

	/* libcurl asks at once (its timer) to be called: the transfer starts
	 * from the host's loop, name lookup and connect included */
	bool start(transfer kind)
	{
		if (kind != transfer::token) {
			body_.clear();
			answer_ = answer_state();
			if (kind == transfer::head)
				set_batch_headers();
		}
		error_[0] = '\0';
		CURLMcode rc = curl_multi_add_handle(multi_, handle_of(kind));
		if (rc != CURLM_OK) {
			if (kind != transfer::token)
				after_transfer();
			std::snprintf(error_, sizeof(error_), "%s", curl_multi_strerror(rc));
			return false;
		}
		transfer_ = kind;
		return true;
	}

	/* The transfer ends, whatever its state: one cut short takes its
	 * connection with it, which is never used half read. */
	void stop()
	{
		transfer kind = transfer_;
		curl_multi_remove_handle(multi_, handle_of(kind));
		transfer_ = transfer::none;
		if (kind == transfer::token)
			curl_easy_setopt(token_curl_, CURLOPT_PASSWORD, "");
		else
			after_transfer();
	}

	void after_transfer()
	{
		curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers_);
		curl_slist_free_all(batch_headers_); /* it held the token */
		batch_headers_ = nullptr;
	}

	void end(CURLcode rc)
	{
		transfer kind = transfer_;
		if (kind == transfer::token) {
			token_ended(rc);
			return;
		}
		long status = 0;
		if (rc == CURLE_OK)
			curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status);
		delivery_result result = kind == transfer::post ? outcome(rc) : delivery_result();
		stop();
		/* a token revoked, or expired before its time: renewed once, and
		 * the batch sent again at once; one just issued is not asked again */
		if (status == 401 && !oauth2_.token_url.empty() && !token_asked_for_this_ &&
		    !renewed_on_refusal_) {
			renewed_on_refusal_ = true;
			_log(NORV_LOG_NOTICE,
			     "ds-host: %s refused the token (HTTP 401): asking %s for "
			     "a new one\n",
			     shown_.c_str(), token_shown_.c_str());
			ask_for_token(kind);
			return;
		}
		if (kind == transfer::post)
			outcome_.set(std::move(result));
		else
			head_result_ = rc;
	}

	void finish(delivery_result result) { outcome_.set(std::move(result)); }

	delivery_result outcome(CURLcode rc)
	{
		if (rc != CURLE_OK && answer_.accepted)
			return {}; /* the status line decided: what the body does changes nothing */
		if (rc != CURLE_OK)
			return failure(rc);
		long status = 0;
		curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status);
		delivery_result result =
			classify_http_answer(shown_, status, body_, answer_.retry_after_s);
		if (status == 401 && !oauth2_.token_url.empty())
			result.message += " (a token just issued by " + token_shown_ + ")";
		return result;
	}

	delivery_result failure(CURLcode rc) const
	{
		return delivery_result::failed_at(
			shown_,
			(error_[0] ? error_ : curl_easy_strerror(rc)) +
				(proxy_.empty() ? "" : " (through the proxy " + proxy_ + ")"));
	}

	delivery_result token_failure(CURLcode rc) const
	{
		return delivery_result::failed_at(
			shown_, "cannot get a token from " + token_shown_ + ": " +
					(error_[0] ? error_ : curl_easy_strerror(rc)) +
					(token_proxy_.empty()
						 ? ""
						 : " (through the proxy " + token_proxy_ + ")"));
	}

	/* For --check --connect, before the host's loop: the HEAD request
	 * (after its token) driven alone until it ends; false when a stop
	 * signal ended it. */
	bool head_alone()
	{
		std::string unread = refresh_file_headers();
		if (!unread.empty()) {
			head_failure_ = shown_ + ": " + unread;
			return true;
		}
		key_.clear();
		renewed_on_refusal_ = false;
		token_asked_for_this_ = false;
		if (!oauth2_.token_url.empty() && !token_usable())
			ask_for_token(transfer::head);
		else if (!start(transfer::head))
			head_result_ = CURLE_FAILED_INIT;
		while (transfer_ != transfer::none) {
			if (stop_requested) {
				stop();
				return false;
			}
			std::vector<struct pollfd> fds;
			output_clock::time_point due = output_clock::time_point::max();
			add_waits({&fds, &due});
			long long left = std::chrono::ceil<std::chrono::milliseconds>(
						 due - output_clock::now())
						 .count();
			int timeout = static_cast<int>(std::clamp<long long>(left, 0, 1000));
			if (poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) {
				std::snprintf(error_, sizeof(error_), "%s",
					      error_text("cannot wait", errno).c_str());
				stop();
				head_result_ = CURLE_RECV_ERROR;
				return true;
			}
			advance(fds.data(), fds.size());
		}
		return true;
	}

	std::string url_;
	std::string shown_;
	std::string proxy_;
	body_compressor compressor_;
	std::string sending_; /* the body of the POST under way */
	std::string key_;     /* its batch key */
	CURL *curl_ = nullptr;
	CURLM *multi_ = nullptr;
	curl_slist *headers_ = nullptr;
	curl_slist *batch_headers_ = nullptr; /* headers_ and the rest, while a transfer lasts */
	std::vector<curl_socket_wait> sockets_;
	output_clock::time_point timer_ = output_clock::time_point::max();
	transfer transfer_ = transfer::none;
	std::string body_;
	answer_state answer_;
	char error_[CURL_ERROR_SIZE] = {};
	delivery_outcome outcome_;
	CURLcode head_result_ = CURLE_OK;
	std::string head_failure_; /* of --check --connect, before the HEAD request */

	std::string header_file_;
	std::string instance_;
	std::vector<std::string> file_headers_;
	file_stamp file_stamp_;
	bool file_headers_read_ = false;

	oauth2_client oauth2_;
	std::string token_shown_, token_proxy_;
	std::string token_request_; /* the form: no secret in it */
	CURL *token_curl_ = nullptr;
	curl_slist *token_headers_ = nullptr;
	token_body token_body_;
	answer_state token_answer_;
	transfer after_token_ = transfer::none;
	output_clock::time_point token_asked_at_{};
	std::string token_; /* in memory only */
	output_clock::time_point token_renewal_{};
	bool token_asked_for_this_ = false; /* by this delivery */
	bool renewed_on_refusal_ = false;   /* once a delivery */
};

} // namespace

std::string show_url(const std::string &url) { return without_user_info(url); }

namespace {

std::string check_http_url(const std::string &url)
{
	if (url.rfind("http://", 0) != 0 && url.rfind("https://", 0) != 0)
		return "expects an http:// or https:// URL, got '" + without_user_info(url) + "'";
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
		return "not a URL: '" + without_user_info(url) + "'";
	return {};
}

/* the rows, in this order */
enum http_row {
	http_header,
	http_header_file,
	http_ca,
	http_cert,
	http_key,
	http_compress,
	http_oauth2_token_url,
	http_oauth2_client_id,
	http_oauth2_secret_file,
	http_oauth2_scope,
	http_oauth2_audience,
};
const flag &http_header_row();

std::string take_header(setting_values &values, const flag &f, const std::string &header)
{
	if (header.find(':') == std::string::npos ||
	    header.find_first_of("\r\n") != std::string::npos)
		return "--http-header expects 'Name: value'";
	values.add(f, header);
	return {};
}

/* Headers from a file, one 'Name: value' a line (blank lines skipped); a
 * bad line is named by its number, never shown: it may hold a secret.
 * *stamp: the file as it was read. */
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

/* The file is read at the start to refuse a bad one, and again by the
 * output whenever it changes: its path is the setting. */
std::string take_header_file(setting_values &values, const flag &f, const std::string &path)
{
	std::vector<std::string> headers;
	file_stamp stamp;
	std::string why = read_header_file(path, &headers, &stamp);
	if (!why.empty())
		return why;
	values.set(f, path);
	return {};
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
		       without_user_info(url) +
		       ": give an https:// URL (plain http:// only to a loopback address)";
	values.set(f, url);
	return {};
}

std::string take_compress(setting_values &values, const flag &f, const std::string &how)
{
	body_encoding encoding;
	if (!parse_body_encoding(how, &encoding))
		return "--http-compress expects none, gzip or zstd, got '" + how + "'";
	values.set(f, how);
	return {};
}

const flag http_settings_rows[] = {
	{"--http-header", nullptr, "'N: V'", nullptr, flag_kind::list, 0, 0, nullptr, take_header,
	 "an extra header of every POST (repeatable); never printed", 2,
	 output_setting | identity_header},
	{"--http-header-file", nullptr, "FILE", nullptr, flag_kind::text, 0, 0, nullptr,
	 take_header_file,
	 "headers of every POST, a line 'Name: value' each,\n"
	 "for those that carry credentials (a command line shows\n"
	 "in process lists); read again once it changed, so that\n"
	 "a token may be replaced in it (rename a new file over it)",
	 2, output_setting},
	{"--http-ca", nullptr, "FILE", nullptr, flag_kind::text, 0, 0, nullptr, take_readable_file,
	 "the CA certificates that verify an https:// peer (default:\n"
	 "the system's); there is no way to turn verification off",
	 0, output_setting},
	{"--http-cert", nullptr, "FILE", nullptr, flag_kind::text, 0, 0, nullptr,
	 take_readable_file,
	 "the client's certificate for https:// (PEM; its key too,\n"
	 "unless --http-key), for a collector that requires one",
	 0, output_setting},
	{"--http-key", nullptr, "FILE", nullptr, flag_kind::text, 0, 0, nullptr, take_readable_file,
	 "the private key of --http-cert (PEM, unencrypted)", 0, output_setting},
	{"--http-compress", nullptr, "HOW", "none", flag_kind::text, 0, 0, nullptr, take_compress,
	 "none (the default), gzip or zstd: each POST's body\n"
	 "compressed, with its Content-Encoding",
	 0, output_setting},
	{"--http-oauth2-token-url", nullptr, "URL", nullptr, flag_kind::text, 0, 0, nullptr,
	 take_token_url,
	 "an OAuth2 token endpoint: each POST carries a bearer\n"
	 "token of the client-credentials grant, asked for\n"
	 "before it expires and again at a 401 (https://, or\n"
	 "http:// to a loopback address; the --http-ca rows)",
	 0, output_setting},
	{"--http-oauth2-client-id", nullptr, "ID", nullptr, flag_kind::text, 0, 0, nullptr, nullptr,
	 "the client ID given to the token endpoint", 0, output_setting | identity_text},
	{"--http-oauth2-secret-file", nullptr, "FILE", nullptr, flag_kind::text, 0, 0, nullptr,
	 take_readable_file,
	 "the file that holds the client's secret (read at\n"
	 "each token request; never on a command line)",
	 0, output_setting},
	{"--http-oauth2-scope", nullptr, "SCOPE", nullptr, flag_kind::text, 0, 0, nullptr, nullptr,
	 "the scope asked for (scopes separated by blanks)", 0, output_setting | identity_text},
	{"--http-oauth2-audience", nullptr, "AUDIENCE", nullptr, flag_kind::text, 0, 0, nullptr,
	 nullptr, "the audience asked for, for endpoints that take one", 0,
	 output_setting | identity_text},
};
static_assert(sizeof(http_settings_rows) / sizeof(http_settings_rows[0]) ==
	      http_oauth2_audience + 1);

const flag &http_header_row() { return http_settings_rows[http_header]; }

http_settings read_http_settings(const setting_values &values)
{
	http_settings s;
	s.headers = values.list(http_settings_rows[http_header]);
	s.header_file = values.text(http_settings_rows[http_header_file]);
	s.oauth2.token_url = values.text(http_settings_rows[http_oauth2_token_url]);
	s.oauth2.client_id = values.text(http_settings_rows[http_oauth2_client_id]);
	s.oauth2.secret_file = values.text(http_settings_rows[http_oauth2_secret_file]);
	s.oauth2.scope = values.text(http_settings_rows[http_oauth2_scope]);
	s.oauth2.audience = values.text(http_settings_rows[http_oauth2_audience]);
	parse_body_encoding(values.text(http_settings_rows[http_compress]), &s.encoding);
	s.ca = values.text(http_settings_rows[http_ca]);
	s.cert = values.text(http_settings_rows[http_cert]);
	s.key = values.text(http_settings_rows[http_key]);
	s.connect_timeout_ms = values.number(network_settings.rows[connect_timeout]);
	s.delivery_timeout_ms = values.number(network_settings.rows[delivery_timeout]);
	return s;
}

/* An OAuth2 client is whole: its token endpoint, its ID and its secret;
 * the headers of the file with placeholders that can be filled. */
std::string check_oauth2_settings(const http_settings &s)
{
	const oauth2_client &o = s.oauth2;
	if (o.token_url.empty()) {
		const std::pair<http_row, const std::string *> parts[] = {
			{http_oauth2_client_id, &o.client_id},
			{http_oauth2_secret_file, &o.secret_file},
			{http_oauth2_scope, &o.scope},
			{http_oauth2_audience, &o.audience},
		};
		for (const auto &[row, value] : parts)
			if (!value->empty())
				return std::string(http_settings_rows[row].name) +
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
	http_settings s = read_http_settings(values);
	std::string refused = check_oauth2_settings(s);
	if (!refused.empty())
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
	http_settings s = read_http_settings(values);
	if (!s.oauth2.token_url.empty())
		return "the bearer token of --http-oauth2-token-url";
	return s.headers.empty() && s.header_file.empty()
		       ? std::string()
		       : "the headers of --http-header and --http-header-file";
}

/* A header whose name says it carries credentials; its value never shown. */
std::string credential_header_on_command_line(const flag &f, const std::string &header)
{
	if (&f != &http_header_row())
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

std::unique_ptr<output> make_http_output(const std::string &url, const output_context &context)
{
	http_settings settings = read_http_settings(context.settings);
	settings.ndjson = context.ndjson;
	return std::make_unique<http_output>(url, settings, context.instance_name);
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
	network_settings,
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
