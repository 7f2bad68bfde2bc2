/* The HTTP output driven as the host's loop drives it, against collectors
 * that the test's own loop runs beside it: a silent collector holds up no
 * other output, its delivery ends at the delivery time-out or when the host
 * stops, and batch after batch goes over one connection. */
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/common/owned_fd.h"
#include "host/outputs/output.h"

namespace {

using namespace ds_host;

/* How a collector answers a POST. */
enum class answer {
	ok,           /* 200, with its whole body */
	none,         /* never */
	stalled_body, /* 200 and the first bytes of its body, the rest never */
	token,        /* 200 with a token of the client-credentials grant, "t-1" */
};

/* A collector on 127.0.0.1 that runs in the test's loop: it accepts, reads
 * each POST whole, and answers as it is told. */
class test_collector {
public:
	struct request {
		size_t connection; /* which accepted connection it came on */
		std::string head, body;
		std::string header(const std::string &name) const
		{
			for (size_t at = head.find("\r\n"); at != std::string::npos;) {
				size_t end = head.find("\r\n", at + 2);
				std::string line = head.substr(at + 2, end - at - 2);
				if (line.size() > name.size() && line[name.size()] == ':' &&
				    strncasecmp(line.c_str(), name.c_str(), name.size()) == 0)
					return line.substr(
						line.find_first_not_of(' ', name.size() + 1));
				at = end;
			}
			return {};
		}
	};

	test_collector()
	{
		listener_.reset(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
		struct sockaddr_in address {};
		address.sin_family = AF_INET;
		address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		socklen_t size = sizeof(address);
		if (bind(listener_.get(), reinterpret_cast<sockaddr *>(&address), size) != 0 ||
		    listen(listener_.get(), 16) != 0 ||
		    getsockname(listener_.get(), reinterpret_cast<sockaddr *>(&address), &size) !=
			    0)
			ADD_FAILURE() << "cannot listen on 127.0.0.1";
		port_ = ntohs(address.sin_port);
	}

	std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/scan"; }
	size_t connections() const { return connections_.size(); }
	const std::vector<request> &requests() const { return requests_; }
	void set_answer(answer how) { answer_ = how; }
	/* the connections so far closed, as a collector's idle time-out does */
	void close_connections()
	{
		for (peer &p : connections_)
			p.fd.reset();
	}

	void add_waits(std::vector<struct pollfd> *fds) const
	{
		fds->push_back({listener_.get(), POLLIN, 0});
		for (const peer &p : connections_)
			if (p.fd)
				fds->push_back({p.fd.get(), POLLIN, 0});
	}

	void advance()
	{
		for (int fd; (fd = accept4(listener_.get(), nullptr, nullptr,
					   SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;)
			connections_.push_back({owned_fd(fd), {}});
		for (size_t i = 0; i < connections_.size(); i++) {
			peer &p = connections_[i];
			char buffer[65536];
			ssize_t n = -1;
			while (p.fd && (n = read(p.fd.get(), buffer, sizeof(buffer))) != 0) {
				if (n < 0) {
					if (errno != EAGAIN && errno != EINTR)
						p.fd.reset();
					break;
				}
				p.received.append(buffer, static_cast<size_t>(n));
			}
			if (p.fd && n == 0)
				p.fd.reset(); /* the output closed it */
			while (take_request(i, &p.received)) {
				std::string text =
					answer_ == answer::ok
						? "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"
					: answer_ == answer::stalled_body
						? "HTTP/1.1 200 OK\r\nContent-Length: "
						  "1000\r\n\r\naccepted"
					: answer_ == answer::token
						? "HTTP/1.1 200 OK\r\nContent-Length: "
						  "62\r\n\r\n{\"access_token\":\"t-1\",\"token_"
						  "type\":\"Bearer\",\"expires_in\":3600}"
						: "";
				if (p.fd && write(p.fd.get(), text.data(), text.size()) !=
						    static_cast<ssize_t>(text.size()))
					ADD_FAILURE() << "cannot answer";
			}
		}
	}

private:
	struct peer {
		owned_fd fd;
		std::string received;
	};

	bool take_request(size_t connection, std::string *received)
	{
		size_t end = received->find("\r\n\r\n");
		if (end == std::string::npos)
			return false;
		request r{connection, received->substr(0, end + 2), {}};
		size_t length = std::stoul("0" + r.header("Content-Length"));
		if (received->size() < end + 4 + length)
			return false;
		r.body = received->substr(end + 4, length);
		received->erase(0, end + 4 + length);
		requests_.push_back(std::move(r));
		return true;
	}

	owned_fd listener_;
	int port_ = 0;
	answer answer_ = answer::ok;
	std::vector<peer> connections_;
	std::vector<request> requests_;
};

/* Runs outputs and collectors in one loop, as the host runs its outputs,
 * until done() holds; false when it did not within a generous time. */
bool run_until(const std::vector<output *> &outputs,
	       const std::vector<test_collector *> &collectors, const std::function<bool()> &done)
{
	using clock = output_clock;
	const clock::time_point give_up = clock::now() + std::chrono::seconds(60);
	while (!done()) {
		if (clock::now() > give_up)
			return false;
		std::vector<struct pollfd> fds;
		std::vector<clock::time_point> due(outputs.size(), clock::time_point::max());
		std::vector<size_t> first;
		for (size_t i = 0; i < outputs.size(); i++) {
			first.push_back(fds.size());
			outputs[i]->add_waits({&fds, &due[i]});
		}
		first.push_back(fds.size());
		for (const test_collector *c : collectors)
			c->add_waits(&fds);
		clock::time_point next = *std::min_element(due.begin(), due.end());
		long long left =
			std::chrono::ceil<std::chrono::milliseconds>(next - clock::now()).count();
		int timeout = next == clock::time_point::max()
				      ? 1000
				      : static_cast<int>(std::clamp<long long>(left, 0, 1000));
		if (poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR)
			return false;
		for (size_t i = 0; i < outputs.size(); i++) {
			bool ready = std::any_of(fds.begin() + static_cast<long>(first[i]),
						 fds.begin() + static_cast<long>(first[i + 1]),
						 [](const pollfd &p) { return p.revents != 0; });
			if (ready || clock::now() >= due[i])
				outputs[i]->advance(fds.data() + first[i], first[i + 1] - first[i]);
		}
		for (test_collector *c : collectors)
			c->advance();
	}
	return true;
}

/* An output to url; with token_url, its OAuth2 client asks there. */
std::unique_ptr<output> make_http(const std::string &url, long delivery_timeout_ms,
				  const std::string &token_url = "",
				  const std::string &secret_file = "")
{
	setting_values settings;
	settings.network.connect_timeout_ms = 600000;
	settings.network.delivery_timeout_ms = delivery_timeout_ms;
	const output_kind *kind = find_output_by_flag("--http");
	if (!kind)
		return nullptr;
	if (!token_url.empty()) {
		settings.http.oauth2.token_url = token_url;
		settings.http.oauth2.client_id = "router";
		settings.http.oauth2.secret_file = secret_file;
	}
	return kind->make(url, {settings, "test"});
}

/* A delivery begun on held, not over at once, and then one on other
 * beside it. */
void begin_beside(output &held, output &other, delivery_result &result)
{
	held.begin("[1]\n", "k1");
	EXPECT_FALSE(held.take_result(&result)) << "begun, not delivered: " << result.text();
	other.begin("[2]\n", "k2");
}

/* Whether the output, idle between deliveries, would wake the host's loop
 * now: a descriptor ready or its time come. Advanced meanwhile, as the
 * loop would, rounds times at most. */
bool wakes_an_idle_loop(output &out, int rounds)
{
	for (int i = 0; i < rounds; i++) {
		std::vector<struct pollfd> fds;
		output_clock::time_point due = output_clock::time_point::max();
		out.add_waits({&fds, &due});
		if (poll(fds.data(), fds.size(), 0) == 0 && due > output_clock::now())
			return false;
		out.advance(fds.data(), fds.size());
	}
	return true;
}

TEST(HttpOutput, ASilentCollectorHoldsUpNoOtherOutput)
{
	test_collector silent, answering;
	silent.set_answer(answer::none);
	std::unique_ptr<output> held = make_http(silent.url(), 600000);
	std::unique_ptr<output> other = make_http(answering.url(), 600000);
	ASSERT_TRUE(held && other);
	delivery_result result;
	begin_beside(*held, *other, result);
	ASSERT_TRUE(run_until({held.get(), other.get()}, {&silent, &answering},
			      [&] { return other->take_result(&result); }));
	EXPECT_EQ(result.plugin_status(), 0) << result.text();
	ASSERT_TRUE(run_until({held.get(), other.get()}, {&silent, &answering},
			      [&] { return silent.requests().size() == 1; }));
	EXPECT_FALSE(held->take_result(&result)) << "the silent collector's delivery under way";
	EXPECT_EQ(silent.requests()[0].body, "[1]\n");

	held->abandon();
	ASSERT_TRUE(held->take_result(&result));
	EXPECT_NE(result.plugin_status(), 0);
	EXPECT_EQ(result.text(), stopped_during_delivery().text());

	/* the abandoned connection is closed, never used half answered */
	silent.set_answer(answer::ok);
	held->begin("[1]\n", "k1");
	ASSERT_TRUE(run_until({held.get()}, {&silent}, [&] { return held->take_result(&result); }));
	EXPECT_EQ(result.plugin_status(), 0) << result.text();
	EXPECT_EQ(silent.connections(), 2u);
}

/* A delivery the collector does not finish answering ends all the same: in
 * the delivery time-out, or, once a 2xx's headers came, a delivery when its
 * body is not over 2 s later. The next goes on a new connection. */
TEST(HttpOutput, ADeliveryUnderWayEnds)
{
	const struct {
		const char *what;
		answer how;
		long delivery_timeout_ms;
		const char *error; /* in the failure; NULL: delivered */
	} cases[] = {
		{"no answer, the delivery time-out", answer::none, 300, "timed out"},
		{"a 2xx whose body stalls, the delivery time-out", answer::stalled_body, 300,
		 nullptr},
		{"a 2xx whose body stalls, the body's time", answer::stalled_body, 600000, nullptr},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		test_collector collector;
		collector.set_answer(c.how);
		std::unique_ptr<output> out = make_http(collector.url(), c.delivery_timeout_ms);
		ASSERT_TRUE(out);
		delivery_result result;
		out->begin("[1]\n", "k1");
		EXPECT_FALSE(out->take_result(&result)) << "begun, not ended: " << result.text();
		ASSERT_TRUE(run_until({out.get()}, {&collector},
				      [&] { return out->take_result(&result); }));
		EXPECT_EQ(collector.requests().size(), 1u) << "the POST was sent whole";
		if (c.error) {
			EXPECT_NE(result.plugin_status(), 0);
			EXPECT_FALSE((result.kind == delivery_result::outcome::refused));
			EXPECT_EQ(result.text().rfind(collector.url() + ": ", 0), 0u)
				<< result.text();
			EXPECT_NE(result.text().find(c.error), std::string::npos) << result.text();
		} else {
			EXPECT_EQ(result.plugin_status(), 0) << result.text();
		}
		collector.set_answer(answer::ok);
		out->begin("[2]\n", "k2");
		ASSERT_TRUE(run_until({out.get()}, {&collector},
				      [&] { return out->take_result(&result); }));
		EXPECT_EQ(result.plugin_status(), 0) << result.text();
		EXPECT_EQ(collector.connections(), 2u);
	}
}

/* Batch after batch on the connection kept, each with its key; a
 * connection the collector closed meanwhile is replaced. In between the
 * output never keeps an idle loop awake. */
TEST(HttpOutput, BatchAfterBatchOverTheConnectionKept)
{
	const struct {
		const char *what;
		bool closed_between; /* the collector closes the idle connection */
		size_t connections;
	} cases[] = {
		{"kept open", false, 1},
		{"closed by the collector between batches", true, 2},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		test_collector collector;
		std::unique_ptr<output> out = make_http(collector.url(), 600000);
		ASSERT_TRUE(out);
		const std::string batches[][2] = {{"[1]\n", "key-a"}, {"[2]\n", "key-b"}};
		for (const auto &batch : batches) {
			delivery_result result;
			out->begin(batch[0], batch[1]);
			ASSERT_TRUE(run_until({out.get()}, {&collector},
					      [&] { return out->take_result(&result); }));
			EXPECT_EQ(result.plugin_status(), 0) << result.text();
			if (c.closed_between && &batch == &batches[0]) {
				collector.close_connections();
				/* the loop sees the close, and then sleeps again */
				EXPECT_FALSE(wakes_an_idle_loop(*out, 10));
			}
			EXPECT_FALSE(wakes_an_idle_loop(*out, 10));
		}
		ASSERT_EQ(collector.requests().size(), 2u);
		EXPECT_EQ(collector.connections(), c.connections);
		for (size_t i = 0; i < 2; i++) {
			EXPECT_EQ(collector.requests()[i].body, batches[i][0]);
			EXPECT_EQ(collector.requests()[i].header("Idempotency-Key"), batches[i][1]);
			EXPECT_EQ(collector.requests()[i].header("Content-Type"),
				  "application/json");
		}
		EXPECT_EQ(collector.requests()[1].connection, c.connections - 1);
	}
}

/* The token request moves on from the loop as the POST does: a token
 * endpoint that does not answer holds up no other output, and its delivery
 * ends when the host stops. Once it answers, the token goes with the POST
 * and with the next one, asked for once. */
TEST(HttpOutput, ASilentTokenEndpointHoldsUpNoOtherOutput)
{
	char secret_file[] = "/tmp/ds-host-secret-XXXXXX";
	int fd = mkstemp(secret_file);
	ASSERT_GE(fd, 0);
	ASSERT_EQ(write(fd, "s3cret\n", 7), 7);
	close(fd);
	test_collector token_endpoint, collector, answering;
	token_endpoint.set_answer(answer::none);
	std::unique_ptr<output> held =
		make_http(collector.url(), 600000, token_endpoint.url(), secret_file);
	std::unique_ptr<output> other = make_http(answering.url(), 600000);
	ASSERT_TRUE(held && other);
	delivery_result result;
	begin_beside(*held, *other, result);
	std::vector<test_collector *> peers = {&token_endpoint, &collector, &answering};
	ASSERT_TRUE(run_until({held.get(), other.get()}, peers,
			      [&] { return other->take_result(&result); }));
	EXPECT_TRUE(result.delivered()) << result.text();
	ASSERT_TRUE(run_until({held.get(), other.get()}, peers,
			      [&] { return token_endpoint.requests().size() == 1; }));
	EXPECT_FALSE(held->take_result(&result)) << "the token request under way";
	EXPECT_EQ(collector.requests().size(), 0u) << "no POST without its token";
	const test_collector::request &asked = token_endpoint.requests()[0];
	EXPECT_EQ(asked.body, "grant_type=client_credentials");
	EXPECT_EQ(asked.header("Authorization"), "Basic cm91dGVyOnMzY3JldA=="); /* router:s3cret */
	EXPECT_EQ(asked.header("Content-Type"), "application/x-www-form-urlencoded");

	held->abandon();
	ASSERT_TRUE(held->take_result(&result));
	EXPECT_EQ(result.text(), stopped_during_delivery().text());

	token_endpoint.set_answer(answer::token);
	for (const char *batch : {"[1]\n", "[3]\n"}) {
		held->begin(batch, "k");
		ASSERT_TRUE(
			run_until({held.get()}, peers, [&] { return held->take_result(&result); }));
		EXPECT_TRUE(result.delivered()) << result.text();
	}
	ASSERT_EQ(collector.requests().size(), 2u);
	for (const test_collector::request &r : collector.requests())
		EXPECT_EQ(r.header("Authorization"), "Bearer t-1");
	EXPECT_EQ(token_endpoint.requests().size(), 2u) << "the token kept for the next POST";
	EXPECT_EQ(token_endpoint.connections(), 2u) << "the abandoned request's connection closed";
	unlink(secret_file);
}

} // namespace
