/*
 * Builds the form body of a token request and turns the endpoint's answer into a token_answer,
 * without any network access or state kept between calls. A caller sends what token_request_body
 * gives, then hands the status, body and Retry-After to parse_token_answer, which splits refusals
 * from 2xx answers. A refusal yields an error text with the OAuth error and advice on which flag
 * to check; a 2xx is checked field by field and ok is set last. renewal_skew then says how long
 * before the end of the token's life to ask for the next.
 */
#include "host/outputs/oauth2_token.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>

#include "host/common/text.h"
#include "host/outputs/http_answer.h"

namespace ds_host {

namespace {

// Both expires_in and Retry-After are cut to this, which also keeps the step to milliseconds far
// from overflow: 1000000000 s is 10^12 ms.
constexpr long long most_seconds = 1000000000; /* beyond any token's life */

std::string folded(std::string text)
{
	// tolower is undefined for negative values other than EOF, so each byte goes through unsigned
	// char first.
	for (char &c : text)
		c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
	return text;
}

/* A value of the answer as it may go into a log line: short, one line. */
std::string shown_value(const std::string &text)
{
	// The text is made one line before it is measured. One of 101 bytes becomes its first 97 and
	// "...", which is 100 again.
	std::string shown = one_line(text);
	return shown.size() > 100 ? shown.substr(0, 97) + "..." : shown;
}

/* What a refusal's body says in OAuth 2.0's terms ("invalid_client: ..."),
 * or "" for a body that is not such an error. */
std::string oauth_error(const std::string &body)
{
	// With false as the last argument the parser does not throw: a body that is no JSON, such as
	// an HTML error page, gives a discarded value, which is not an object and so ends in "".
	nlohmann::json answer = nlohmann::json::parse(body, nullptr, false);
	if (!answer.is_object() || !answer.contains("error") || !answer["error"].is_string())
		return {};
	std::string said = shown_value(answer["error"].get<std::string>());
	// The description goes in brackets, with a length limit of its own: "invalid_client (unknown
	// client)".
	if (answer.contains("error_description") && answer["error_description"].is_string())
		said += " (" + shown_value(answer["error_description"].get<std::string>()) + ")";
	return said;
}

/* What to check when the endpoint refuses the client or what it asks for. */
const char *advice_for(long status, const std::string &body)
{
	std::string error;
	nlohmann::json answer = nlohmann::json::parse(body, nullptr, false);
	if (answer.is_object() && answer.contains("error") && answer["error"].is_string())
		error = answer["error"].get<std::string>();
	// The OAuth error is asked before the status because it is more exact: a 401 with
	// invalid_scope points to the scope, not to the credentials. A redirect counts as a wrong
	// token URL. Null means that there is nothing to advise, as for a plain 500.
	if (error == "invalid_scope")
		return "check --http-oauth2-scope";
	if (error == "invalid_target")
		return "check --http-oauth2-audience";
	if (status == 401 || error == "invalid_client" || error == "unauthorized_client")
		return "check --http-oauth2-client-id and the secret of --http-oauth2-secret-file";
	if (status == 404 || status == 405 || (status >= 300 && status < 400))
		return "check --http-oauth2-token-url";
	return nullptr;
}

token_answer failed(std::string why)
{
	token_answer answer;
	answer.error = std::move(why);
	return answer;
}

/* An access token goes into a header as it is: printable ASCII, no blank. */
bool fits_a_header(const std::string &token)
{
	// Control characters must be kept out, since a line break would end the header. Bytes from
	// 0x80 up fail as well: where char is signed they are negative and miss the lower bound,
	// otherwise the upper one.
	return !token.empty() &&
	       std::all_of(token.begin(), token.end(), [](char c) { return c > 0x20 && c < 0x7f; });
}

} // namespace

std::string form_encode(const std::string &text)
{
	static const char hex[] = "0123456789ABCDEF";
	std::string out;
	for (unsigned char c : text) {
		if (std::isalnum(c) || c == '*' || c == '-' || c == '.' || c == '_') {
			out += static_cast<char>(c);
		} else if (c == ' ') {
			out += '+';
		} else {
			// The byte's two halves index the digits: '/' is 0x2F, so 2 and 15 give "%2F". The
			// loop's unsigned char keeps both indexes within 0 to 15.
			out += '%';
			out += hex[c >> 4];
			out += hex[c & 15];
		}
	}
	return out;
}

std::string token_request_body(const std::string &scope, const std::string &audience)
{
	// Encoding the values keeps an '&' or '=' inside them from starting another field; the scope
	// "read write" becomes "&scope=read+write".
	std::string body = "grant_type=client_credentials";
	if (!scope.empty())
		body += "&scope=" + form_encode(scope);
	if (!audience.empty())
		body += "&audience=" + form_encode(audience);
	return body;
}

token_answer parse_token_answer(long status, const std::string &body, long long retry_after_s)
{
	if (status < 200 || status >= 300) {
		/* the body of a refusal holds no token: its OAuth error may be shown */
		std::string said = oauth_error(body);
		token_answer answer =
			failed("the token endpoint answered " + described_status(status) +
			       (said.empty() ? "" : ": " + said));
		if (const char *check = advice_for(status, body))
			answer.error += std::string("; ") + check;
		// Only these two statuses pass the pause on: 120 s becomes 120000 ms, and 0 stays 0, which
		// differs from the -1 of no request.
		if (retry_after_s >= 0 && (status == 429 || status == 503))
			answer.retry_after_ms = std::min(retry_after_s, most_seconds) * 1000;
		return answer;
	}
	/* an answer that holds a token is never shown, not even in part */
	nlohmann::json answer = nlohmann::json::parse(body, nullptr, false);
	// Covers a body that failed to parse as well, because a discarded value is not an object
	// either.
	if (!answer.is_object())
		return failed("the token endpoint's answer is not a JSON object");
	if (!answer.contains("access_token") || !answer["access_token"].is_string() ||
	    answer["access_token"].get<std::string>().empty())
		return failed("the token endpoint's answer has no access_token");
	// A null token_type is treated like a missing one. The comparison ignores case, so "bearer"
	// and "BEARER" both pass.
	if (answer.contains("token_type") && !answer["token_type"].is_null()) {
		const nlohmann::json &type = answer["token_type"];
		if (!type.is_string())
			return failed("the token endpoint's token_type is not a string");
		if (folded(type.get<std::string>()) != "bearer")
			return failed("the token endpoint gave a token of type '" +
				      shown_value(type.get<std::string>()) +
				      "': only Bearer tokens can be sent");
	}
	token_answer got;
	if (answer.contains("expires_in") && !answer["expires_in"].is_null()) {
		const nlohmann::json &expires = answer["expires_in"];
		long long seconds = -1;
		if (expires.is_number_unsigned() || expires.is_number_integer()) {
			seconds = expires.get<long long>();
		} else if (expires.is_number_float()) {
			// The minimum is taken before the cast, as converting a double too large for long long
			// is undefined. 3599.7 gives 3599, and 0.5 is refused.
			double value = expires.get<double>();
			seconds = value >= 1 ? static_cast<long long>(std::min<double>(
						       value, static_cast<double>(most_seconds)))
					     : -1;
		} else if (expires.is_string()) {
			// Eighteen digits fit a long long, so stoll cannot throw; a sign, a blank or a decimal
			// point leaves -1 and is refused below.
			const std::string &text = expires.get_ref<const std::string &>();
			if (!text.empty() && text.size() <= 18 &&
			    text.find_first_not_of("0123456789") == std::string::npos)
				seconds = std::stoll(text);
		}
		if (seconds < 1)
			return failed("the token endpoint's expires_in is not a positive number of "
				      "seconds");
		got.lifetime = std::chrono::seconds(std::min(seconds, most_seconds));
	}
	got.access_token = answer["access_token"].get<std::string>();
	if (!fits_a_header(got.access_token))
		return failed("the token endpoint's access_token has characters a header cannot "
			      "carry");
	got.ok = true;
	return got;
}

std::chrono::milliseconds renewal_skew(std::chrono::seconds lifetime)
{
	using std::chrono::milliseconds;
	// Taken in milliseconds so that halves of a second survive. 3600 s gives 60 s, 300 s gives 30
	// s, and 5 s gives 1 s. The half is applied last, so it beats the lower bound: a life of 1 s
	// gives 500 ms.
	milliseconds life = lifetime;
	milliseconds skew =
		std::clamp<milliseconds>(life / 10, milliseconds(1000), milliseconds(60000));
	return std::min(skew, life / 2);
}

} // namespace ds_host
