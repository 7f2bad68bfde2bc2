// The client-credentials grant of OAuth 2.0: the token request's form and
// what the token endpoint's answer says. Pure functions, so that every
// answer can be tested without a server.
#pragma once

#include <chrono>
#include <string>

namespace ds_host {

// text as a value of application/x-www-form-urlencoded: letters, digits
// and "*-._" as they are, a space as '+', every other byte as %XX. Also
// what the client ID and the secret go through before HTTP Basic.
std::string form_encode(const std::string &text);

// The body of a token request: grant_type=client_credentials, and scope
// and audience when they are not empty.
std::string token_request_body(const std::string &scope, const std::string &audience);

// What an answer of the token endpoint gave.
struct token_answer {
	bool ok = false;
	std::string access_token;
	// Its life from when it was asked for; zero when the answer has no
	// expires_in: the token is then used until the collector refuses it.
	std::chrono::seconds lifetime{0};
	std::string error;             /* why there is no token, never a secret */
	long long retry_after_ms = -1; /* a 429 or 503 asked for this pause */
};

// status: the HTTP status; body: the whole body of the answer;
// retry_after_s: its Retry-After, or -1. A 2xx must be a JSON object with
// a string access_token, a token_type of Bearer (or none) and, if any, a
// positive expires_in (a number or a string of digits).
token_answer parse_token_answer(long status, const std::string &body, long long retry_after_s);

// How long before its end a token of that life is renewed: a tenth of its
// life, at least 1 s and at most 60 s, and never more than half its life.
std::chrono::milliseconds renewal_skew(std::chrono::seconds lifetime);

} // namespace ds_host
