#include "host/outputs/http_answer.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace ds_host {

namespace {

constexpr long long most_seconds = 1000000000; /* beyond any --max-backoff */

/* The standard reason phrases of the answers a collector or a proxy gives;
 * HTTP/2 has none on the wire. */
const char *status_text(long status)
{
	static const struct {
		long status;
		const char *text;
	} known[] = {
		{300, "Multiple Choices"},
		{301, "Moved Permanently"},
		{302, "Found"},
		{303, "See Other"},
		{307, "Temporary Redirect"},
		{308, "Permanent Redirect"},
		{400, "Bad Request"},
		{401, "Unauthorized"},
		{403, "Forbidden"},
		{404, "Not Found"},
		{405, "Method Not Allowed"},
		{407, "Proxy Authentication Required"},
		{408, "Request Timeout"},
		{409, "Conflict"},
		{411, "Length Required"},
		{413, "Content Too Large"},
		{415, "Unsupported Media Type"},
		{421, "Misdirected Request"},
		{422, "Unprocessable Content"},
		{429, "Too Many Requests"},
		{500, "Internal Server Error"},
		{501, "Not Implemented"},
		{502, "Bad Gateway"},
		{503, "Service Unavailable"},
		{504, "Gateway Timeout"},
	};
	for (const auto &k : known)
		if (k.status == status)
			return k.text;
	return nullptr;
}

/* Blanks of every kind as one space, none at either end. */
std::string squeezed(const std::string &text)
{
	std::string out;
	for (unsigned char c : text) {
		if (std::isspace(c)) {
			if (!out.empty() && out.back() != ' ')
				out += ' ';
		} else {
			out += static_cast<char>(c);
		}
	}
	if (!out.empty() && out.back() == ' ')
		out.pop_back();
	return out;
}

std::string lower(std::string text)
{
	for (char &c : text)
		c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
	return text;
}

/* What an answer's body says in a line: an HTML page by its <title>, or
 * else by its first line of text; other bodies by their first line. */
std::string body_summary(const std::string &body)
{
	size_t start = body.find_first_not_of(" \t\r\n");
	if (start == std::string::npos)
		return {};
	if (body[start] != '<')
		return squeezed(body.substr(start, body.find_first_of("\r\n", start) - start));
	std::string folded = lower(body);
	size_t title = folded.find("<title>");
	if (title != std::string::npos) {
		size_t end = folded.find("</title>", title);
		return squeezed(body.substr(title + 7, end == std::string::npos ? std::string::npos
										: end - title - 7));
	}
	/* no title: the text between the tags, its first line */
	std::string text;
	bool in_tag = false;
	for (char c : body) {
		if (c == '<')
			in_tag = true;
		else if (c == '>')
			in_tag = false;
		else if (!in_tag)
			text += c;
	}
	for (size_t at = 0; at < text.size();) {
		size_t end = text.find('\n', at);
		std::string line =
			squeezed(text.substr(at, end == std::string::npos ? end : end - at));
		if (!line.empty())
			return line;
		at = end == std::string::npos ? text.size() : end + 1;
	}
	return {};
}

/* "HTTP 400 Bad Request: what the page says", the page's own repeat of
 * the status left out ("<title>502 Bad Gateway</title>"). */
std::string described(long status, const std::string &body)
{
	std::string code = std::to_string(status);
	const char *text = status_text(status);
	std::string said = one_line(body_summary(body));
	if (said.rfind(code + " ", 0) == 0)
		said.erase(0, code.size() + 1);
	if (said.size() > 200)
		said = said.substr(0, 197) + "...";
	std::string out = "HTTP " + code + (text ? std::string(" ") + text : "");
	if (!said.empty() && !(text && said == text))
		out += ": " + said;
	return out;
}

/* What to check when the answer says the target is wrong, not the batch;
 * nullptr for any other answer. */
const char *what_to_check(long status)
{
	switch (status) {
	case 401:
	case 403: return "check the credentials (the headers of --http-header-file)";
	case 407:
		return "check the proxy's credentials (a Proxy-Authorization header of "
		       "--http-header-file, or the proxy's URL)";
	case 404:
	case 405:
	case 421: return "check the URL";
	default:
		return status >= 300 && status < 400 ? "check the URL (redirects are not followed)"
						     : nullptr;
	}
}

} // namespace

delivery_result classify_http_answer(const std::string &shown, long status, const std::string &body,
				     long long retry_after_s)
{
	using outcome = delivery_result::outcome;
	if (status >= 200 && status < 300)
		return {};
	delivery_result result =
		delivery_result::failed_at(shown, "answered " + described(status, body));
	result.phrased = delivery_result::phrasing::target_as_subject;
	if (const char *check = what_to_check(status)) {
		/* any batch would fare the same: retried with the back-off, never set aside */
		result.kind = outcome::target_failure;
		return result.with_advice(check);
	}
	if (status >= 400 && status < 500 && status != 408 && status != 429) {
		/* the collector will not take this batch as it is: kept, not dropped */
		delivery_result refused = delivery_result::failed_at(
			shown, "refused by the collector (" + described(status, body) + ")",
			outcome::refused);
		refused.too_large = status == 413; /* the host halves it, down to a row */
		return refused;
	}
	if (retry_after_s >= 0 && (status == 429 || status == 503))
		result.retry_after_ms = std::min(retry_after_s, most_seconds) * 1000;
	return result;
}

std::string described_status(long status) { return described(status, std::string()); }

} // namespace ds_host
