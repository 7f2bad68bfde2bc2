// --http URL: each batch one POST over a connection kept across batches,
// with a bearer token of an OAuth2 client when one is given;
// a 2xx answer is a delivery. Transfers move on from the host's loop; the
// output's settings and its row are in http_settings.cpp.
#include "host/outputs/http_output.h"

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
#include "host/outputs/tls_group.h"
#include "host/outputs/url_text.h"
#include "platform/norv_logger.h"

namespace ds_host {

namespace {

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
	http_output(const std::string &url, const setting_values &settings,
		    const std::string &instance, bool ndjson)
		: url_(url), shown_(show_url(url)), proxy_(proxy_for(url)),
		  compressor_(settings.http.encoding), header_file_(settings.http.header_file),
		  instance_(instance), oauth2_(settings.http.oauth2)
	{
		init_curl();
		curl_ = curl_easy_init();
		multi_ = curl_multi_init();
		for (const std::string &header : settings.http.headers)
			if (!replaced_by_token(header))
				headers_ = curl_slist_append(headers_, header.c_str());
		if (const char *encoding = compressor_.content_encoding())
			headers_ = curl_slist_append(
				headers_, (std::string("Content-Encoding: ") + encoding).c_str());
		headers_ = curl_slist_append(headers_, ndjson ? "Content-Type: application/x-ndjson"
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
	static void set_transport(CURL *curl, const std::string &url,
				  const setting_values &settings)
	{
		curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
		curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
		curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
				 settings.network.connect_timeout_ms);
		curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, settings.network.delivery_timeout_ms);
		curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
		curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
		const tls_settings &tls = settings.http.tls;
		if (!tls.ca.empty())
			curl_easy_setopt(curl, CURLOPT_CAINFO, tls.ca.c_str());
		if (!tls.cert.empty())
			curl_easy_setopt(curl, CURLOPT_SSLCERT, tls.cert.c_str());
		if (!tls.key.empty())
			curl_easy_setopt(curl, CURLOPT_SSLKEY, tls.key.c_str());
		std::string passphrase = key_passphrase(tls);
		if (!passphrase.empty()) /* libcurl keeps a copy */
			curl_easy_setopt(curl, CURLOPT_KEYPASSWD, passphrase.c_str());
		std::fill(passphrase.begin(), passphrase.end(), '\0');
		curl_easy_setopt(curl, CURLOPT_SSLVERSION,
				 settings.network.tls_min_version == tls_version::v1_3
					 ? CURL_SSLVERSION_TLSv1_3
					 : CURL_SSLVERSION_TLSv1_2);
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

std::unique_ptr<output> make_http_output(const std::string &url, const output_context &context)
{
	return std::make_unique<http_output>(url, context.settings, context.instance_name,
					     context.ndjson);
}

} // namespace ds_host
