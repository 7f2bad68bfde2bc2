/* The client-credentials grant's pure parts: the form of a token request,
 * what the token endpoint's answer gives, and when a token is renewed. */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "host/outputs/oauth2_token.h"

namespace {

using namespace ds_host;
using std::chrono::milliseconds;
using std::chrono::seconds;

// The result is compared as a whole string, so the case of the hex digits counts: "%3A" passes,
// "%3a" does not. A blank turns into "+", and "~" is escaped although plain URL encoding leaves it
// alone.
TEST(OAuth2Token, FormEncoding)
{
	const struct {
		const char *text, *encoded;
	} cases[] = {
		{"", ""},
		{"plain-ID_1.x*", "plain-ID_1.x*"},
		{"a b", "a+b"},
		/* what HTTP Basic's user:password and a query would misread */
		{"id:with@colon", "id%3Awith%40colon"},
		{"s3cr+t/=&%~", "s3cr%2Bt%2F%3D%26%25%7E"},
		{"\r\n\t", "%0D%0A%09"},
		{"\xc3\xa9", "%C3%A9"}, /* UTF-8, byte by byte */
	};
	for (const auto &c : cases)
		EXPECT_EQ(form_encode(c.text), c.encoded) << c.text;
	// The table cannot hold this case, since a const char * ends at its first zero byte. The
	// explicit length of 3 keeps the zero inside the string, and it has to come out as %00 with
	// the "b" after it intact.
	EXPECT_EQ(form_encode(std::string("a\0b", 3)), "a%00b");
}

// Whole bodies are compared, so the order is part of what is tested: grant_type, then scope, then
// audience.
TEST(OAuth2Token, RequestBody)
{
	// An empty setting leaves its parameter out altogether; "scope=" with no value would fail
	// here.
	EXPECT_EQ(token_request_body("", ""), "grant_type=client_credentials");
	EXPECT_EQ(token_request_body("scan:write read", ""),
		  "grant_type=client_credentials&scope=scan%3Awrite+read");
	EXPECT_EQ(token_request_body("", "https://collector.lan/"),
		  "grant_type=client_credentials&audience=https%3A%2F%2Fcollector.lan%2F");
	// Unencoded, this audience would end at "b" and add a parameter c of its own; encoded, it
	// stays one value.
	EXPECT_EQ(token_request_body("a", "b&c=d"),
		  "grant_type=client_credentials&scope=a&audience=b%26c%3Dd");
}

// Each row is one answer handed straight to the parser, with no connection involved: three inputs
// (status, body, retry_after_s) and the five fields expected back.
TEST(OAuth2Token, AnswersOfTheTokenEndpoint)
{
	const struct answer_case {
		const char *name;
		long status;
		const char *body;
		// In seconds, with -1 where the answer asks for no pause.
		long long retry_after_s;
		bool ok;
		// Empty in each refused row, even where the body did carry a token, so a caller cannot
		// pick up one that was turned down.
		const char *token;
		// 0 stands for a life not stated, as when expires_in is absent or null, and is also what
		// refused rows give. An explicit expires_in of 0 is an error, so the two are not confused.
		// A fraction is cut (2.5 gives 2) and a huge value is capped at 1000000000.
		long long lifetime_s;
		// Milliseconds, while the input is in seconds: 7 with a 503 gives 7000. The same 7 with a
		// 500 gives -1, for no pause.
		long long retry_after_ms;
		// The full text is compared, so rewording a message in the parser means changing it here
		// too. The option to check follows from the OAuth error code, or from the status where the
		// body names none, as with 404 and 302.
		const char *error;
	} cases[] = {
		{"a whole answer", 200,
		 R"({"access_token":"eyJ.a-b_c~+/=","token_type":"Bearer","expires_in":3600})", -1,
		 true, "eyJ.a-b_c~+/=", 3600, -1, ""},
		{"bearer in any case, expires_in as a string", 200,
		 R"({"access_token":"t","token_type":"bearer","expires_in":"2"})", -1, true, "t", 2,
		 -1, ""},
		{"expires_in absent: kept until refused", 200,
		 R"({"access_token":"t","token_type":"Bearer"})", -1, true, "t", 0, -1, ""},
		{"expires_in null", 201, R"({"access_token":"t","expires_in":null})", -1, true, "t",
		 0, -1, ""},
		{"no token_type: taken for Bearer", 200, R"({"access_token":"t","expires_in":60})",
		 -1, true, "t", 60, -1, ""},
		{"a fractional expires_in", 200, R"({"access_token":"t","expires_in":2.5})", -1,
		 true, "t", 2, -1, ""},
		{"a life beyond 32 bits", 200, R"({"access_token":"t","expires_in":99999999999})",
		 -1, true, "t", 1000000000, -1, ""},
		/* bad answers: the token, if any, never in the error */
		{"not JSON", 200, "access_token=secret-t&expires_in=60", -1, false, "", 0, -1,
		 "the token endpoint's answer is not a JSON object"},
		{"cut short", 200, R"({"access_token":"secret-t","expires)", -1, false, "", 0, -1,
		 "the token endpoint's answer is not a JSON object"},
		{"an array", 200, R"(["secret-t"])", -1, false, "", 0, -1,
		 "the token endpoint's answer is not a JSON object"},
		{"no access_token", 200, R"({"token_type":"Bearer","expires_in":60})", -1, false,
		 "", 0, -1, "the token endpoint's answer has no access_token"},
		{"an empty access_token", 200, R"({"access_token":"","expires_in":60})", -1, false,
		 "", 0, -1, "the token endpoint's answer has no access_token"},
		{"a number for access_token", 200, R"({"access_token":12345})", -1, false, "", 0,
		 -1, "the token endpoint's answer has no access_token"},
		{"another token type", 200, R"({"access_token":"secret-t","token_type":"mac"})", -1,
		 false, "", 0, -1,
		 "the token endpoint gave a token of type 'mac': only Bearer tokens can be sent"},
		{"a token type not a string", 200, R"({"access_token":"secret-t","token_type":1})",
		 -1, false, "", 0, -1, "the token endpoint's token_type is not a string"},
		{"expires_in zero", 200, R"({"access_token":"secret-t","expires_in":0})", -1, false,
		 "", 0, -1, "the token endpoint's expires_in is not a positive number of seconds"},
		{"expires_in negative", 200, R"({"access_token":"secret-t","expires_in":-5})", -1,
		 false, "", 0, -1,
		 "the token endpoint's expires_in is not a positive number of seconds"},
		{"expires_in not a number", 200,
		 R"({"access_token":"secret-t","expires_in":"soon"})", -1, false, "", 0, -1,
		 "the token endpoint's expires_in is not a positive number of seconds"},
		{"a token a header cannot carry", 200,
		 "{\"access_token\":\"secret-t\\r\\nX-Evil: 1\",\"expires_in\":60}", -1, false, "",
		 0, -1, "the token endpoint's access_token has characters a header cannot carry"},
		{"a token with a blank", 200, R"({"access_token":"secret t"})", -1, false, "", 0,
		 -1, "the token endpoint's access_token has characters a header cannot carry"},
		/* refusals: OAuth's error said, with what to check; never retried at once */
		{"a wrong secret", 401,
		 R"({"error":"invalid_client","error_description":"Client authentication failed"})",
		 -1, false, "", 0, -1,
		 "the token endpoint answered HTTP 401 Unauthorized: invalid_client (Client "
		 "authentication failed); check --http-oauth2-client-id and the secret of "
		 "--http-oauth2-secret-file"},
		{"invalid_client as a 400", 400, R"({"error":"invalid_client"})", -1, false, "", 0,
		 -1,
		 "the token endpoint answered HTTP 400 Bad Request: invalid_client; check "
		 "--http-oauth2-client-id and the secret of --http-oauth2-secret-file"},
		{"a wrong scope", 400, R"({"error":"invalid_scope"})", -1, false, "", 0, -1,
		 "the token endpoint answered HTTP 400 Bad Request: invalid_scope; check "
		 "--http-oauth2-scope"},
		{"a wrong audience", 400, R"({"error":"invalid_target"})", -1, false, "", 0, -1,
		 "the token endpoint answered HTTP 400 Bad Request: invalid_target; check "
		 "--http-oauth2-audience"},
		{"a wrong URL", 404, "<html>not here</html>", -1, false, "", 0, -1,
		 "the token endpoint answered HTTP 404 Not Found; check --http-oauth2-token-url"},
		{"a redirect", 302, "", -1, false, "", 0, -1,
		 "the token endpoint answered HTTP 302 Found; check --http-oauth2-token-url"},
		{"busy, with a pause", 503, "", 7, false, "", 0, 7000,
		 "the token endpoint answered HTTP 503 Service Unavailable"},
		{"too many, with a pause", 429, "{}", 2, false, "", 0, 2000,
		 "the token endpoint answered HTTP 429 Too Many Requests"},
		{"a 500's Retry-After is not a pause", 500, "oops", 7, false, "", 0, -1,
		 "the token endpoint answered HTTP 500 Internal Server Error"},
	};
	for (const answer_case &c : cases) {
		SCOPED_TRACE(c.name);
		token_answer got = parse_token_answer(c.status, c.body, c.retry_after_s);
		EXPECT_EQ(got.ok, c.ok);
		EXPECT_EQ(got.access_token, c.token);
		EXPECT_EQ(got.lifetime.count(), c.lifetime_s);
		EXPECT_EQ(got.retry_after_ms, c.retry_after_ms);
		EXPECT_EQ(got.error, c.error);
		// Bodies of refused rows use "secret-t" as a marker. This check states the rule apart from
		// the exact wording, so it still fails if an expected text is ever changed to quote the
		// token.
		EXPECT_EQ(got.error.find("secret-t"), std::string::npos);
	}
}

// The skew is how long before its end a token is renewed. The rows fit a tenth of the life, raised
// to 1 s, cut to 60 s, and held to half the life. For 1 s, a tenth is 100 ms, raised to 1000, then
// halved life wins with 500; for 3600 s, a tenth is 360 s, cut to 60.
TEST(OAuth2Token, RenewedBeforeItExpires)
{
	const struct {
		// The units differ because half of a one-second life is not a whole number of seconds.
		long long lifetime_s, skew_ms;
	} cases[] = {
		{1, 500},       /* half its life: a token that short is renewed at once */
		{2, 1000},      /* at least 1 s before its end */
		{5, 1000},      /* a tenth would be less than 1 s */
		{30, 3000},     /* a tenth */
		{600, 60000},   /* a tenth, just at the most */
		{3600, 60000},  /* at most 60 s */
		{86400, 60000}, /* a day */
	};
	for (const auto &c : cases)
		EXPECT_EQ(renewal_skew(seconds(c.lifetime_s)), milliseconds(c.skew_ms))
			<< c.lifetime_s << " s";
}

} // namespace
