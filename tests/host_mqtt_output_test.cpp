/* The MQTT output as the host's loop drives it, against a broker the test
 * serves in its own thread between the output's calls: a call that waited
 * for the broker's answer would wait for ever, since the answer is sent
 * only once the call returned. */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host/outputs/output.h"

namespace {

using namespace ds_host;
using namespace std::chrono_literals;

/* One MQTT control packet as the broker got it. */
struct mqtt_packet {
	unsigned type = 0; /* 1 CONNECT, 3 PUBLISH, 12 PINGREQ, 14 DISCONNECT */
	unsigned flags = 0;
	std::string body;
};

/* What a PUBLISH of QoS 1 from an MQTT 5 client carries. */
struct mqtt_publish {
	std::string topic;
	unsigned packet_id = 0;
	std::string idempotency_key;
	std::string payload;
};

size_t read_length(const std::string &text, size_t *at)
{
	size_t length = 0;
	for (int shift = 0; *at < text.size() && shift < 28; shift += 7) {
		unsigned char byte = static_cast<unsigned char>(text[(*at)++]);
		length |= static_cast<size_t>(byte & 127) << shift;
		if (!(byte & 128))
			return length;
	}
	return std::string::npos;
}

unsigned read_16(const std::string &text, size_t *at)
{
	unsigned value = static_cast<unsigned char>(text.at(*at)) << 8 |
			 static_cast<unsigned char>(text.at(*at + 1));
	*at += 2;
	return value;
}

std::string read_string(const std::string &text, size_t *at)
{
	size_t size = read_16(text, at);
	std::string value = text.substr(*at, size);
	*at += size;
	return value;
}

mqtt_publish parse_publish(const std::string &body)
{
	mqtt_publish p;
	size_t at = 0;
	p.topic = read_string(body, &at);
	p.packet_id = read_16(body, &at);
	size_t end = read_length(body, &at);
	end += at;
	while (at < end) {
		unsigned char id = static_cast<unsigned char>(body[at++]);
		EXPECT_EQ(id, 0x26) << "only user properties expected";
		std::string name = read_string(body, &at);
		std::string value = read_string(body, &at);
		if (name == "Idempotency-Key")
			p.idempotency_key = value;
	}
	p.payload = body.substr(at);
	return p;
}

/* The connect flags of a CONNECT: will (0x04), its QoS (0x18), its
 * retain (0x20), user, password. */
unsigned connect_flags(const std::string &body)
{
	size_t at = 0;
	read_string(body, &at); /* "MQTT" */
	return static_cast<unsigned char>(body.at(at + 1));
}

/* The client ID of an MQTT 5 CONNECT. */
std::string connect_client_id(const std::string &body)
{
	size_t at = 0;
	read_string(body, &at); /* "MQTT" */
	at += 4;                /* level, flags, keepalive */
	size_t properties = read_length(body, &at);
	at += properties;
	return read_string(body, &at);
}

class scripted_broker {
public:
	struct connection {
		int fd = -1;
		bool closed = false;
		std::string unread;
		std::vector<mqtt_packet> packets;
	};

	scripted_broker()
	{
		listener_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
		struct sockaddr_in address {};
		address.sin_family = AF_INET;
		address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		socklen_t size = sizeof address;
		EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr *>(&address), size), 0);
		EXPECT_EQ(listen(listener_, 8), 0);
		getsockname(listener_, reinterpret_cast<sockaddr *>(&address), &size);
		port_ = ntohs(address.sin_port);
	}
	~scripted_broker()
	{
		for (connection &c : connections_)
			close(c.fd);
		close(listener_);
	}
	scripted_broker(const scripted_broker &) = delete;
	scripted_broker &operator=(const scripted_broker &) = delete;

	int port() const { return port_; }
	std::vector<connection> &connections() { return connections_; }

	void add_fds(std::vector<struct pollfd> *fds) const
	{
		fds->push_back({listener_, POLLIN, 0});
		for (const connection &c : connections_)
			if (!c.closed)
				fds->push_back({c.fd, POLLIN, 0});
	}

	/* Takes what came, never waiting. */
	void serve()
	{
		for (int fd; (fd = accept4(listener_, nullptr, nullptr,
					   SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;)
			connections_.push_back(connection{fd, false, {}, {}});
		for (connection &c : connections_) {
			char buffer[4096];
			while (!c.closed) {
				ssize_t n = read(c.fd, buffer, sizeof buffer);
				if (n < 0)
					break; /* nothing more now */
				if (n == 0)
					c.closed = true;
				c.unread.append(buffer, static_cast<size_t>(n));
			}
			for (;;) {
				size_t at = 1;
				size_t length = c.unread.size() > 1 ? read_length(c.unread, &at)
								    : std::string::npos;
				if (length == std::string::npos || c.unread.size() < at + length)
					break;
				unsigned first = static_cast<unsigned char>(c.unread[0]);
				c.packets.push_back(
					{first >> 4u, first & 15u, c.unread.substr(at, length)});
				c.unread.erase(0, at + length);
			}
		}
	}

	void send(const connection &c, const std::string &bytes)
	{
		ASSERT_EQ(write(c.fd, bytes.data(), bytes.size()),
			  static_cast<ssize_t>(bytes.size()));
	}
	/* MQTT 5: connection accepted; the publish with packet ID id taken */
	void accept_connection(const connection &c) { send(c, std::string("\x20\x03\0\0\0", 5)); }
	void acknowledge(const connection &c, unsigned id)
	{
		send(c, std::string{'\x40', '\x02', static_cast<char>(id >> 8),
				    static_cast<char>(id & 255)});
	}

private:
	int listener_ = -1;
	int port_ = 0;
	std::vector<connection> connections_;
};

const flag &row_named(const flag_list &rows, const std::string &name)
{
	return *std::find_if(rows.begin(), rows.end(),
			     [&](const flag &f) { return f.name == name; });
}

/* An --mqtt output to the broker, MQTT 5, with the time-outs given (ms). */
std::unique_ptr<output> make_mqtt(const scripted_broker &broker, const std::string &client_id,
				  const std::string &connect_ms = "60000",
				  const std::string &delivery_ms = "60000",
				  const std::map<std::string, std::string> &more = {})
{
	const output_kind *kind = find_output_by_flag("--mqtt");
	setting_values values;
	for (const flag_list &rows : {kind->settings, kind->shared_settings})
		for (const flag &f : rows)
			EXPECT_EQ(f.default_value ? take_value(values, f, f.default_value) : "",
				  "");
	EXPECT_EQ(take_value(values, row_named(kind->settings, "--mqtt-client-id"), client_id), "");
	EXPECT_EQ(take_value(values, row_named(kind->shared_settings, "--connect-timeout"),
			     connect_ms),
		  "");
	EXPECT_EQ(take_value(values, row_named(kind->shared_settings, "--delivery-timeout"),
			     delivery_ms),
		  "");
	for (const auto &[name, value] : more)
		EXPECT_EQ(take_value(values, row_named(kind->settings, name), value), "");
	return kind->make("mqtt://127.0.0.1:" + std::to_string(broker.port()) + "/wifi/scan",
			  output_context{values, client_id});
}

class MqttOutput : public ::testing::Test {
protected:
	void SetUp() override { signal(SIGPIPE, SIG_IGN); /* as the host has it */ }

	/* One turn of the host's loop for the outputs, the broker served
	 * after it, until done() holds; false when it does not within a time
	 * far beyond the test's exchanges (the time-outs are a minute). */
	bool run_until(const std::vector<output *> &outputs, const std::function<bool()> &done)
	{
		const auto give_up = output_clock::now() + 30s;
		while (!done()) {
			if (output_clock::now() >= give_up)
				return false;
			std::vector<struct pollfd> fds;
			std::vector<size_t> first, count;
			std::vector<output_clock::time_point> due;
			output_clock::time_point wake = output_clock::now() + 1s;
			for (output *out : outputs) {
				first.push_back(fds.size());
				due.push_back(output_clock::time_point::max());
				out->add_waits({&fds, &due.back()});
				count.push_back(fds.size() - first.back());
				wake = std::min(wake, due.back());
			}
			broker.add_fds(&fds);
			auto left = std::chrono::ceil<std::chrono::milliseconds>(
					    wake - output_clock::now())
					    .count();
			poll(fds.data(), fds.size(),
			     static_cast<int>(std::max<long long>(left, 0)));
			for (size_t i = 0; i < outputs.size(); i++) {
				bool events = std::any_of(
					fds.begin() + static_cast<long>(first[i]),
					fds.begin() + static_cast<long>(first[i] + count[i]),
					[](const pollfd &p) { return p.revents != 0; });
				if (events || output_clock::now() >= due[i])
					outputs[i]->advance(fds.data() + first[i], count[i]);
			}
			broker.serve();
		}
		return true;
	}

	/* The n-th connection's packets, once it has at least count of them. */
	bool has_packets(size_t n, size_t count)
	{
		return broker.connections().size() > n &&
		       broker.connections()[n].packets.size() >= count;
	}

	scripted_broker broker;
};

/* Two outputs, each with its delivery under way at once: neither waits for
 * the broker, and each ends on its own acknowledgement, the second's first. */
TEST_F(MqttOutput, DeliveriesSideBySideEachEndsOnItsAcknowledgement)
{
	std::unique_ptr<output> a = make_mqtt(broker, "router-a");
	std::unique_ptr<output> b = make_mqtt(broker, "router-b");
	a->begin("[1]\n", "key-a");
	b->begin("[2]\n", "key-b");
	delivery_result result;
	EXPECT_FALSE(a->take_result(&result));
	EXPECT_FALSE(b->take_result(&result));
	ASSERT_TRUE(run_until({a.get(), b.get()},
			      [&] { return has_packets(0, 1) && has_packets(1, 1); }));
	std::map<std::string, size_t> connection_of; /* by client ID */
	for (size_t n = 0; n < 2; n++) {
		const mqtt_packet &connect = broker.connections()[n].packets[0];
		ASSERT_EQ(connect.type, 1u);
		connection_of[connect_client_id(connect.body)] = n;
		broker.accept_connection(broker.connections()[n]);
	}
	ASSERT_EQ(connection_of.size(), 2u);
	ASSERT_TRUE(run_until({a.get(), b.get()},
			      [&] { return has_packets(0, 2) && has_packets(1, 2); }));
	struct expected {
		const char *client_id, *payload, *key;
	} sent[] = {{"router-a", "[1]\n", "key-a"}, {"router-b", "[2]\n", "key-b"}};
	std::vector<unsigned> ids;
	for (const expected &e : sent) {
		SCOPED_TRACE(e.client_id);
		const mqtt_packet &packet =
			broker.connections()[connection_of[e.client_id]].packets[1];
		ASSERT_EQ(packet.type, 3u);
		EXPECT_EQ(packet.flags, 2u) << "QoS 1, not retained, not a duplicate";
		mqtt_publish publish = parse_publish(packet.body);
		EXPECT_EQ(publish.topic, "wifi/scan");
		EXPECT_EQ(publish.payload, e.payload);
		EXPECT_EQ(publish.idempotency_key, e.key);
		ids.push_back(publish.packet_id);
	}
	broker.acknowledge(broker.connections()[connection_of["router-b"]], ids[1]);
	ASSERT_TRUE(run_until({a.get(), b.get()}, [&] { return b->take_result(&result); }));
	EXPECT_EQ(result.plugin_status(), 0) << result.text();
	EXPECT_FALSE(a->take_result(&result)) << "still waiting for its own acknowledgement";
	broker.acknowledge(broker.connections()[connection_of["router-a"]], ids[0]);
	ASSERT_TRUE(run_until({a.get(), b.get()}, [&] { return a->take_result(&result); }));
	EXPECT_EQ(result.plugin_status(), 0) << result.text();
}

/* The connection stays open between deliveries; a delivery abandoned when
 * the host stops takes its connection with it, and the next connection
 * carries only the next batch, nothing of the one abandoned. */
TEST_F(MqttOutput, AbandonedDeliveryIsNeverSentAgain)
{
	std::unique_ptr<output> out = make_mqtt(broker, "router-a");
	delivery_result result;
	out->begin("[1]\n", "key-1");
	ASSERT_TRUE(run_until({out.get()}, [&] { return has_packets(0, 1); }));
	broker.accept_connection(broker.connections()[0]);
	ASSERT_TRUE(run_until({out.get()}, [&] { return has_packets(0, 2); }));
	broker.acknowledge(broker.connections()[0],
			   parse_publish(broker.connections()[0].packets[1].body).packet_id);
	ASSERT_TRUE(run_until({out.get()}, [&] { return out->take_result(&result); }));
	EXPECT_EQ(result.plugin_status(), 0) << result.text();

	out->begin("[2]\n", "key-2");
	ASSERT_TRUE(run_until({out.get()}, [&] { return has_packets(0, 3); }));
	EXPECT_EQ(broker.connections().size(), 1u) << "the open connection used again";
	EXPECT_EQ(parse_publish(broker.connections()[0].packets[2].body).payload, "[2]\n");
	out->abandon();
	ASSERT_TRUE(out->take_result(&result));
	EXPECT_EQ(result.text(), "stopped by a signal during delivery");
	ASSERT_TRUE(run_until({out.get()}, [&] { return broker.connections()[0].closed; }));

	out->begin("[3]\n", "key-3");
	ASSERT_TRUE(run_until({out.get()}, [&] { return has_packets(1, 1); }));
	broker.accept_connection(broker.connections()[1]);
	ASSERT_TRUE(run_until({out.get()}, [&] { return has_packets(1, 2); }));
	const std::vector<mqtt_packet> &packets = broker.connections()[1].packets;
	ASSERT_EQ(packets.size(), 2u) << "a CONNECT and the one PUBLISH";
	EXPECT_EQ(packets[0].type, 1u);
	mqtt_publish publish = parse_publish(packets[1].body);
	EXPECT_EQ(publish.payload, "[3]\n");
	EXPECT_EQ(publish.idempotency_key, "key-3");
	broker.acknowledge(broker.connections()[1], publish.packet_id);
	ASSERT_TRUE(run_until({out.get()}, [&] { return out->take_result(&result); }));
	EXPECT_EQ(result.plugin_status(), 0) << result.text();
}

/* The deadlines come from what the output asks the loop to wait for: a
 * broker that takes the connection and never answers, and one that answers
 * the connect and never acknowledges. */
TEST_F(MqttOutput, DeadlinesAreInTheWaits)
{
	const std::string url = "mqtt://127.0.0.1:" + std::to_string(broker.port()) + "/wifi/scan";
	delivery_result result;
	std::unique_ptr<output> unanswered = make_mqtt(broker, "router-a", "300");
	unanswered->begin("[1]\n", "key-1");
	ASSERT_TRUE(
		run_until({unanswered.get()}, [&] { return unanswered->take_result(&result); }));
	EXPECT_EQ(result.text(),
		  url + ": no answer to the connection within 300 ms; a broker may "
			"answer only seconds after its restart, and takes the connect "
			"given up on later, from the next one of this client ID: give "
			"--connect-timeout 5000 or more");
	EXPECT_TRUE(has_packets(0, 1)) << "its CONNECT was sent";

	std::unique_ptr<output> unacknowledged = make_mqtt(broker, "router-b", "60000", "2000");
	unacknowledged->begin("[2]\n", "key-2");
	ASSERT_TRUE(run_until({unacknowledged.get()}, [&] { return has_packets(1, 1); }));
	broker.accept_connection(broker.connections()[1]);
	ASSERT_TRUE(run_until({unacknowledged.get()},
			      [&] { return unacknowledged->take_result(&result); }));
	EXPECT_EQ(result.text(), url + ": no acknowledgement within 2000 ms");
	EXPECT_TRUE(has_packets(1, 2)) << "its PUBLISH was sent";
}

/* With a will topic the output connects at once, its will ("offline",
 * QoS 1, retained) in the CONNECT, and says "online" retained before the
 * first batch, whose delivery does not wait for the acknowledgement of
 * "online"; a clean stop says "offline" itself and closes with a
 * DISCONNECT once it is acknowledged. */
TEST_F(MqttOutput, PresenceOnlineFirstOfflineAtAGoodbye)
{
	std::unique_ptr<output> out = make_mqtt(broker, "router-a", "60000", "60000",
						{{"--mqtt-will-topic", "presence/router-a"}});
	ASSERT_TRUE(run_until({out.get()}, [&] { return has_packets(0, 1); }))
		<< "connected without a batch";
	const mqtt_packet &connect = broker.connections()[0].packets[0];
	ASSERT_EQ(connect.type, 1u);
	EXPECT_EQ(connect_flags(connect.body) & 0x3cu, 0x2cu) << "a will of QoS 1, retained";
	broker.accept_connection(broker.connections()[0]);
	ASSERT_TRUE(run_until({out.get()}, [&] { return has_packets(0, 2); }));
	const mqtt_packet &online = broker.connections()[0].packets[1];
	EXPECT_EQ(online.flags, 3u) << "QoS 1, retained";
	EXPECT_EQ(parse_publish(online.body).topic, "presence/router-a");
	EXPECT_EQ(parse_publish(online.body).payload, "online");

	delivery_result result;
	out->begin("[1]\n", "key-1");
	ASSERT_TRUE(run_until({out.get()}, [&] { return has_packets(0, 3); }));
	mqtt_publish batch = parse_publish(broker.connections()[0].packets[2].body);
	EXPECT_EQ(batch.payload, "[1]\n");
	broker.acknowledge(broker.connections()[0], batch.packet_id); /* "online" never is */
	ASSERT_TRUE(run_until({out.get()}, [&] { return out->take_result(&result); }));
	EXPECT_TRUE(result.delivered()) << result.text();

	out->say_goodbye();
	EXPECT_TRUE(out->saying_goodbye());
	ASSERT_TRUE(run_until({out.get()}, [&] { return has_packets(0, 4); }));
	const mqtt_packet &offline = broker.connections()[0].packets[3];
	EXPECT_EQ(offline.flags, 3u) << "QoS 1, retained";
	EXPECT_EQ(parse_publish(offline.body).payload, "offline");
	EXPECT_TRUE(out->saying_goodbye()) << "until its acknowledgement";
	broker.acknowledge(broker.connections()[0], parse_publish(offline.body).packet_id);
	ASSERT_TRUE(run_until({out.get()}, [&] { return !out->saying_goodbye(); }));
	ASSERT_TRUE(run_until({out.get()}, [&] { return broker.connections()[0].closed; }));
	ASSERT_EQ(broker.connections()[0].packets.size(), 5u);
	EXPECT_EQ(broker.connections()[0].packets[4].type, 14u) << "a DISCONNECT";
	std::vector<struct pollfd> fds;
	output_clock::time_point due = output_clock::time_point::max();
	out->add_waits({&fds, &due});
	EXPECT_TRUE(fds.empty() && due == output_clock::time_point::max())
		<< "no connect due after the goodbye";
}

/* A goodbye the broker never acknowledges ends within the delivery
 * time-out, without a DISCONNECT: the broker then publishes the will. A
 * will topic's own texts are what the settings say. */
TEST_F(MqttOutput, UnacknowledgedGoodbyeLeavesItToTheWill)
{
	std::unique_ptr<output> out = make_mqtt(broker, "router-a", "60000", "300",
						{{"--mqtt-will-topic", "p/a"},
						 {"--mqtt-will-payload", "gone"},
						 {"--mqtt-birth-payload", "here"}});
	ASSERT_TRUE(run_until({out.get()}, [&] { return has_packets(0, 1); }));
	broker.accept_connection(broker.connections()[0]);
	ASSERT_TRUE(run_until({out.get()}, [&] { return has_packets(0, 2); }));
	EXPECT_EQ(parse_publish(broker.connections()[0].packets[1].body).payload, "here");
	out->say_goodbye();
	ASSERT_TRUE(run_until({out.get()}, [&] { return !out->saying_goodbye(); }));
	ASSERT_TRUE(run_until({out.get()}, [&] { return broker.connections()[0].closed; }));
	const std::vector<mqtt_packet> &packets = broker.connections()[0].packets;
	ASSERT_EQ(packets.size(), 3u) << "CONNECT, \"here\", \"gone\"; no DISCONNECT";
	EXPECT_EQ(parse_publish(packets[2].body).payload, "gone");
}

/* A heartbeat goes retained to its topic on the output's connection: one
 * of its own when none is open, the one kept open after a delivery
 * otherwise; without a heartbeat topic the output has no place for it. */
TEST_F(MqttOutput, HeartbeatOnTheOutputsConnection)
{
	std::unique_ptr<output> none = make_mqtt(broker, "router-b");
	EXPECT_FALSE(none->publish_status("{}\n"));

	std::unique_ptr<output> out = make_mqtt(broker, "router-a", "60000", "60000",
						{{"--heartbeat-topic", "status/router-a"}});
	ASSERT_TRUE(out->publish_status("{\"n\":1}\n"));
	ASSERT_TRUE(run_until({out.get()}, [&] { return has_packets(0, 1); }));
	broker.accept_connection(broker.connections()[0]);
	ASSERT_TRUE(run_until({out.get()}, [&] { return has_packets(0, 2); }));
	const mqtt_packet &first = broker.connections()[0].packets[1];
	EXPECT_EQ(first.flags, 3u) << "QoS 1, retained";
	EXPECT_EQ(parse_publish(first.body).topic, "status/router-a");
	EXPECT_EQ(parse_publish(first.body).payload, "{\"n\":1}\n");

	delivery_result result;
	out->begin("[1]\n", "key-1");
	ASSERT_TRUE(run_until({out.get()}, [&] { return has_packets(0, 3); }));
	broker.acknowledge(broker.connections()[0],
			   parse_publish(broker.connections()[0].packets[2].body).packet_id);
	ASSERT_TRUE(run_until({out.get()}, [&] { return out->take_result(&result); }));
	EXPECT_TRUE(result.delivered()) << result.text();
	ASSERT_TRUE(out->publish_status("{\"n\":2}\n"));
	ASSERT_TRUE(run_until({out.get()}, [&] { return has_packets(0, 4); }));
	EXPECT_EQ(broker.connections().size(), 1u) << "the connection kept open";
	EXPECT_EQ(parse_publish(broker.connections()[0].packets[3].body).payload, "{\"n\":2}\n");
}

} // namespace
