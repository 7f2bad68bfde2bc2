// --http URL: each batch one POST over a connection kept across batches;
// a 2xx answer is a delivery. Transfers move on from the host's loop.
#include <curl/curl.h>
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
#include <vector>

#include "host/common/signals.h"
#include "host/outputs/compression.h"
#include "host/outputs/http_answer.h"
#include "host/outputs/output.h"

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

/* The output's settings, read once from its rows' values. */
struct http_settings {
	std::vector<std::string> headers;
	body_encoding encoding = body_encoding::none;
	std::string ca, cert, key;
	long connect_timeout_ms = 0, delivery_timeout_ms = 0;
	bool ndjson = false; /* the body a row a line */
};
http_settings read_http_settings(const setting_values &values);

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

/* Each output has a multi handle of its own with its one easy handle: the
 * multi handle's connection cache keeps the connection from batch to batch,
 * and libcurl says through its callbacks which sockets to wait on and when
 * to call it again, so that a transfer moves on from the host's loop. */
class http_output : public output {
public:
	http_output(const std::string &url, const http_settings &settings)
		: url_(url), shown_(show_url(url)), proxy_(proxy_for(url)),
		  compressor_(settings.encoding)
	{
		init_curl();
		curl_ = curl_easy_init();
		multi_ = curl_multi_init();
		for (const std::string &header : settings.headers)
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
		curl_easy_setopt(curl_, CURLOPT_URL, url_.c_str());
		curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers_);
		curl_easy_setopt(curl_, CURLOPT_POST, 1L);
		curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
		curl_easy_setopt(curl_, CURLOPT_CONNECTTIMEOUT_MS, settings.connect_timeout_ms);
		curl_easy_setopt(curl_, CURLOPT_TIMEOUT_MS, settings.delivery_timeout_ms);
		curl_easy_setopt(curl_, CURLOPT_SSL_VERIFYPEER, 1L);
		curl_easy_setopt(curl_, CURLOPT_SSL_VERIFYHOST, 2L);
		if (!settings.ca.empty())
			curl_easy_setopt(curl_, CURLOPT_CAINFO, settings.ca.c_str());
		if (!settings.cert.empty())
			curl_easy_setopt(curl_, CURLOPT_SSLCERT, settings.cert.c_str());
		if (!settings.key.empty())
			curl_easy_setopt(curl_, CURLOPT_SSLKEY, settings.key.c_str());
		curl_easy_setopt(curl_, CURLOPT_USERAGENT, "ds-host/" DS_HOST_VERSION);
		curl_easy_setopt(curl_, CURLOPT_PROTOCOLS_STR, "http,https");
		curl_easy_setopt(curl_, CURLOPT_FOLLOWLOCATION, 0L);
		curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, collect_body);
		curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &body_);
		curl_easy_setopt(curl_, CURLOPT_HEADERFUNCTION, collect_header);
		curl_easy_setopt(curl_, CURLOPT_HEADERDATA, &answer_);
		curl_easy_setopt(curl_, CURLOPT_ERRORBUFFER, error_);
	}
	~http_output() override
	{
		if (transfer_ != transfer::none)
			curl_multi_remove_handle(multi_, curl_);
		if (curl_)
			curl_easy_cleanup(curl_);
		if (multi_)
			curl_multi_cleanup(multi_); /* closes the connection kept */
		curl_slist_free_all(batch_headers_);
		curl_slist_free_all(headers_);
	}

	void begin(const std::string &line, const std::string &key) override
	{
		outcome_.clear();
		if (!curl_ || !multi_) {
			finish(delivery_result::failed("cannot make an HTTP handle"));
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
		/* the configured headers, then this batch's key, for this transfer */
		for (const curl_slist *h = headers_; h; h = h->next)
			add_batch_header(h->data);
		if (!key.empty())
			add_batch_header(("Idempotency-Key: " + key).c_str());
		curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, batch_headers_);
		curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, sending_.data());
		curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE_LARGE,
				 static_cast<curl_off_t>(sending_.size()));
		if (!start(transfer::post))
			finish(failure(CURLE_FAILED_INIT));
	}

	bool take_result(delivery_result *result) override { return outcome_.take(result); }

	/* The sockets libcurl waits on, its time, and the end of a 2xx's body
	 * time; between deliveries what it may watch of the connection kept. */
	void add_waits(const output_waits &waits) override
	{
		for (const curl_socket_wait &s : sockets_)
			waits.want(s.fd, s.events);
		if (timer_ != output_clock::time_point::max())
			waits.by(timer_);
		if (transfer_ != transfer::none && answer_.accepted)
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
			if (message->msg == CURLMSG_DONE && message->easy_handle == curl_)
				end(message->data.result);
		if (transfer_ != transfer::none && answer_.accepted &&
		    output_clock::now() - answer_.accepted_at >= body_after_acceptance)
			end(CURLE_ABORTED_BY_CALLBACK); /* the body left unread, the connection closed */
	}

	void abandon() override
	{
		if (transfer_ == transfer::none)
			return;
		stop();
		finish(stopped_during_delivery());
	}

	/* A HEAD request with the headers: the peer reached (TLS verified) and
	 * the credentials shown, no row sent; 401 and 403 refuse them. */
	bool try_connect(std::string *found) override
	{
		if (!curl_ || !multi_) {
			*found = "cannot make an HTTP handle";
			return false;
		}
		if (transfer_ != transfer::none) {
			*found = shown_ + ": a delivery is under way";
			return false;
		}
		curl_easy_setopt(curl_, CURLOPT_NOBODY, 1L);
		bool stopped = !head_alone();
		curl_easy_setopt(curl_, CURLOPT_NOBODY, 0L);
		curl_easy_setopt(curl_, CURLOPT_POST, 1L);
		if (stopped) {
			*found = shown_ + ": stopped by a signal";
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
			 std::to_string(status) + " to a HEAD request)";
		return !refused;
	}

private:
	enum class transfer { none, post, head };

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

	void add_batch_header(const char *header)
	{
		if (curl_slist *more = curl_slist_append(batch_headers_, header))
			batch_headers_ = more;
	}

	/* libcurl asks at once (its timer) to be called: the transfer starts
	 * from the host's loop, name lookup and connect included */
	bool start(transfer kind)
	{
		body_.clear();
		answer_ = answer_state();
		error_[0] = '\0';
		CURLMcode rc = curl_multi_add_handle(multi_, curl_);
		if (rc != CURLM_OK) {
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
		curl_multi_remove_handle(multi_, curl_);
		transfer_ = transfer::none;
		after_transfer();
	}

	void after_transfer()
	{
		curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers_);
		curl_slist_free_all(batch_headers_);
		batch_headers_ = nullptr;
	}

	void end(CURLcode rc)
	{
		transfer kind = transfer_;
		delivery_result result = kind == transfer::post ? outcome(rc) : delivery_result();
		stop();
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
		return classify_http_answer(shown_, status, body_, answer_.retry_after_s);
	}

	delivery_result failure(CURLcode rc) const
	{
		return delivery_result::failed_at(
			shown_,
			(error_[0] ? error_ : curl_easy_strerror(rc)) +
				(proxy_.empty() ? "" : " (through the proxy " + proxy_ + ")"));
	}

	/* For --check --connect, before the host's loop: the HEAD request
	 * driven alone until it ends; false when a stop signal ended it. */
	bool head_alone()
	{
		if (!start(transfer::head)) {
			head_result_ = CURLE_FAILED_INIT;
			return true;
		}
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
	CURL *curl_ = nullptr;
	CURLM *multi_ = nullptr;
	curl_slist *headers_ = nullptr;
	curl_slist *batch_headers_ = nullptr; /* headers_ and the key, while a POST lasts */
	std::vector<curl_socket_wait> sockets_;
	output_clock::time_point timer_ = output_clock::time_point::max();
	transfer transfer_ = transfer::none;
	std::string body_;
	answer_state answer_;
	char error_[CURL_ERROR_SIZE] = {};
	delivery_outcome outcome_;
	CURLcode head_result_ = CURLE_OK;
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
enum http_row { http_header, http_header_file, http_ca, http_cert, http_key, http_compress };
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
		values.add(http_header_row(), header);
	}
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
	 "in process lists)",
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
};
static_assert(sizeof(http_settings_rows) / sizeof(http_settings_rows[0]) == http_compress + 1);

const flag &http_header_row() { return http_settings_rows[http_header]; }

http_settings read_http_settings(const setting_values &values)
{
	http_settings s;
	s.headers = values.list(http_settings_rows[http_header]);
	parse_body_encoding(values.text(http_settings_rows[http_compress]), &s.encoding);
	s.ca = values.text(http_settings_rows[http_ca]);
	s.cert = values.text(http_settings_rows[http_cert]);
	s.key = values.text(http_settings_rows[http_key]);
	s.connect_timeout_ms = values.number(network_settings.rows[connect_timeout]);
	s.delivery_timeout_ms = values.number(network_settings.rows[delivery_timeout]);
	return s;
}

/* A key without its certificate would go unused; a certificate without a
 * key of its own (--http-key, or one in its file) cannot be presented. */
std::string check_http_settings(const std::string &, const setting_values &values)
{
	http_settings s = read_http_settings(values);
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
	return read_http_settings(values).headers.empty()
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
	return std::make_unique<http_output>(url, settings);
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
