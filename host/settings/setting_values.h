// The fields every row of the settings is bound to (flags.h): the host's
// own, then each output's, typed, each value parsed once when it is taken.
// A setting is its field here and its row where the host or its output
// keeps its rows; field<...>() binds the row to the field.
#pragma once

#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "host/settings/flags.h"

namespace ds_host {

enum class progress_when { automatic, always, never };
enum class log_destination { standard_error, syslog };
enum class body_encoding { none, gzip, zstd };
enum class mqtt_protocol { v5, v3_1_1 };
enum class tls_version { v1_2, v1_3 };    /* the lowest a peer may use */
enum class batch_format { json, ndjson }; /* a JSON array of the rows, or a row a line */

// The time-outs of the network outputs and the lowest TLS version, each
// network output reading them.
struct network_settings {
	long connect_timeout_ms = 0;
	long delivery_timeout_ms = 0;
	long failover_return_s = 0;
	tls_version tls_min_version = tls_version::v1_2;
};

// What a TLS connection is verified with and presents, each network output
// its own: files, "" for none.
struct tls_settings {
	std::string ca;                  /* "": the system's CA certificates */
	std::string cert;                /* the client's certificate */
	std::string key;                 /* its private key; "": in the certificate's file */
	std::string key_passphrase_file; /* the key's passphrase, first line; "": unencrypted */
};

struct exec_settings {
	long timeout_s = 0; /* 0: no limit */
};

// The client-credentials grant of an OAuth2 client; token_url "" for none.
struct oauth2_client {
	std::string token_url, client_id, secret_file, scope, audience;
};

struct http_settings {
	std::vector<std::string> headers; /* 'Name: value' each */
	std::string header_file;          /* more of them, read again whenever it changes */
	body_encoding encoding = body_encoding::none;
	tls_settings tls;
	oauth2_client oauth2;
};

struct mqtt_settings {
	tls_settings tls;
	std::string password_file;
	long keepalive_s = 0;
	mqtt_protocol protocol = mqtt_protocol::v5;
	std::string client_id;       /* "": the broker's own */
	std::string user;            /* "": the URL's */
	std::string will_topic;      /* the host's presence there; "": none */
	std::string will_payload;    /* the last will's text, and the one of a clean stop */
	std::string birth_payload;   /* published at every connect */
	std::string heartbeat_topic; /* the host's status published there; "": none */
};

struct setting_values {
	std::string plugin_path;
	std::string name;
	std::string label;                                               /* "": the name */
	std::vector<std::pair<std::string, std::string>> plugin_options; /* -o NAME=VALUE */
	std::string config_file;
	bool drain = false;
	bool no_file_watch = false; /* poll the databases only */
	bool check = false;
	bool connect = false; /* with check: each output reached and shown its credentials */
	long interval_ms = 0;
	long max_backoff_ms = 0;
	long linger_ms = 0;
	long max_failures = 0;
	std::vector<std::string> fields; /* the fixed fields every row gains, NAME=VALUE each */
	std::string dead_letter_file;    /* where batches refused for good go; "": nowhere */
	batch_format format = batch_format::json;
	long max_rate = 0;         /* rows a second an instance delivers at most; 0: no limit */
	long max_batch_bytes = 0;  /* the most bytes of a batch's body; 0: no cap */
	long heartbeat_s = 0;      /* the host's status every this many seconds; 0: none */
	std::string heartbeat_url; /* where it is POSTed; "": nowhere */
	progress_when progress = progress_when::automatic;
	std::string metrics_file;
	long metrics_interval_s = 0;
	long metrics_mode = -1; /* the metrics file's mode; -1: as the umask makes it */
	log_destination log = log_destination::standard_error;
	int log_level = -1; /* log_level_of's; -1: the logging library's own */
	bool debug = false;
	bool json = false; /* status: one JSON object a line */
	network_settings network;
	exec_settings exec;
	http_settings http;
	mqtt_settings mqtt;
};

namespace field_detail {

template <auto member, auto... rest>
struct path {
	template <typename Values>
	static auto &in(Values &values)
	{
		if constexpr (sizeof...(rest) == 0)
			return values.*member;
		else
			return path<rest...>::in(values.*member);
	}
};

using pair_list = std::vector<std::pair<std::string, std::string>>;

template <typename T>
constexpr flag_kind kind_of()
{
	if constexpr (std::is_same_v<T, bool>)
		return flag_kind::on_off;
	else if constexpr (std::is_same_v<T, long>)
		return flag_kind::number;
	else if constexpr (std::is_same_v<T, std::string>)
		return flag_kind::text;
	else if constexpr (std::is_same_v<T, std::vector<std::string>> ||
			   std::is_same_v<T, pair_list>)
		return flag_kind::list;
	else if constexpr (std::is_enum_v<T> || std::is_same_v<T, int>)
		return flag_kind::choice;
	else
		static_assert(!sizeof(T), "a field of a type no row kind has");
}

template <auto... members>
struct access {
	using type = std::remove_reference_t<decltype(path<members...>::in(
		std::declval<setting_values &>()))>;

	static std::string store(setting_values &values, const flag &f, const std::string &value)
	{
		type &field = path<members...>::in(values);
		if constexpr (std::is_same_v<type, bool>) {
			field = true;
		} else if constexpr (std::is_same_v<type, long>) {
			return flag_number(f, value, &field);
		} else if constexpr (std::is_same_v<type, std::string>) {
			field = value;
		} else if constexpr (std::is_same_v<type, std::vector<std::string>>) {
			field.push_back(value);
		} else if constexpr (std::is_same_v<type, pair_list>) {
			size_t eq = value.find('=');
			field.emplace_back(value.substr(0, eq),
					   eq == std::string::npos ? "" : value.substr(eq + 1));
		} else {
			int place = -1;
			std::string refused = flag_choice(f, value, &place);
			if (refused.empty())
				field = static_cast<type>(place);
			return refused;
		}
		return {};
	}

	static std::vector<std::string> texts(const setting_values &values, const flag &f)
	{
		const type &field = path<members...>::in(values);
		if constexpr (std::is_same_v<type, bool>) {
			return field ? std::vector<std::string>{"true"}
				     : std::vector<std::string>{};
		} else if constexpr (std::is_same_v<type, long>) {
			/* below the row's range: none given (a row without a default) */
			return field < f.low ? std::vector<std::string>{}
					     : std::vector<std::string>{std::to_string(field)};
		} else if constexpr (std::is_same_v<type, std::string>) {
			return field.empty() ? std::vector<std::string>{}
					     : std::vector<std::string>{field};
		} else if constexpr (std::is_same_v<type, std::vector<std::string>>) {
			return field;
		} else if constexpr (std::is_same_v<type, pair_list>) {
			std::vector<std::string> out;
			for (const auto &[name, value] : field)
				out.push_back(name + "=" + value);
			return out;
		} else {
			int place = static_cast<int>(field);
			return place < 0 ? std::vector<std::string>{}
					 : std::vector<std::string>{f.field.words[place]};
		}
	}

	static void clear(setting_values &values)
	{
		if constexpr (kind_of<type>() == flag_kind::list)
			path<members...>::in(values).clear();
	}

	static std::string *text_field(setting_values &values)
	{
		if constexpr (std::is_same_v<type, std::string>)
			return &path<members...>::in(values);
		return nullptr;
	}

	static std::vector<std::string> *list_field(setting_values &values)
	{
		if constexpr (std::is_same_v<type, std::vector<std::string>>)
			return &path<members...>::in(values);
		return nullptr;
	}
};

} // namespace field_detail

// The binding of a row to the field its members reach from setting_values
// (field<&setting_values::http, &http_settings::headers>()), its kind from
// the field's type.
template <auto... members>
constexpr field_binding field()
{
	using access = field_detail::access<members...>;
	constexpr flag_kind kind = field_detail::kind_of<typename access::type>();
	static_assert(kind != flag_kind::choice, "a choice's field is bound with its words");
	return {kind,          access::store,      access::texts,
		access::clear, access::text_field, access::list_field,
		nullptr};
}

// The binding of a choice: the field an enum or an int, words[n] the word of
// its value n, NULL after the last.
template <auto... members>
constexpr field_binding choice(const char *const *words)
{
	using access = field_detail::access<members...>;
	static_assert(field_detail::kind_of<typename access::type>() == flag_kind::choice,
		      "a choice's field is an enum or an int");
	return {flag_kind::choice,  access::store,      access::texts, access::clear,
		access::text_field, access::list_field, words};
}

} // namespace ds_host
