#include "host/config/host_config.h"

#include <nlohmann/json.hpp>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <set>
#include <sstream>

#include "host/common/instance_files.h"
#include "host/config/command_line.h"
#include "host/config/config_file.h"
#include "platform/blob_api.h"

namespace ds_host {

using nlohmann::json;

const char *kind_name(int kind)
{
	switch (kind) {
	case DS_OPTION_INTEGER: return "integer";
	case DS_OPTION_BOOLEAN: return "boolean";
	case DS_OPTION_TEXT: return "text";
	case DS_OPTION_LIST: return "list";
	case DS_OPTION_SELECT: return "select";
	default: return "unknown";
	}
}

const char *blobmsg_type_name(int type)
{
	switch (type) {
	case BLOBMSG_TYPE_STRING: return "text";
	case BLOBMSG_TYPE_INT64: return "64-bit integer";
	case BLOBMSG_TYPE_INT32: return "32-bit integer";
	case BLOBMSG_TYPE_INT16: return "16-bit integer";
	case BLOBMSG_TYPE_INT8: return "boolean";
	default: return "unsupported type";
	}
}

namespace {

/* A value as an error quotes it: long ones cut, so that a message stays short. */
std::string show(const json &value)
{
	std::string text = value.is_string() ? "'" + value.get<std::string>() + "'" : value.dump();
	return text.size() > 80 ? text.substr(0, 77) + "..." : text;
}

// An integer from a JSON number or a text (router configurations write numbers as texts).
bool to_integer(const json &value, long long *out)
{
	if (value.is_number_integer()) {
		if (value.is_number_unsigned() &&
		    value.get<unsigned long long>() > static_cast<unsigned long long>(LLONG_MAX))
			return false;
		*out = value.get<long long>();
		return true;
	}
	if (!value.is_string())
		return false;
	const std::string text = value.get<std::string>();
	/* blanks neither before nor after: strtoll would take those before */
	if (text.empty() || std::isspace(static_cast<unsigned char>(text[0])))
		return false;
	errno = 0;
	char *end = nullptr;
	long long parsed = std::strtoll(text.c_str(), &end, 10);
	if (errno != 0 || *end != '\0' || end == text.c_str())
		return false;
	*out = parsed;
	return true;
}

bool to_boolean(const json &value, bool *out)
{
	if (value.is_boolean()) {
		*out = value.get<bool>();
		return true;
	}
	if (value.is_number_integer()) {
		long long n = value.get<long long>();
		if (n != 0 && n != 1)
			return false;
		*out = n == 1;
		return true;
	}
	if (!value.is_string())
		return false;
	const std::string text = value.get<std::string>();
	for (const char *word : {"1", "true", "yes", "on"})
		if (text == word)
			return *out = true, true;
	for (const char *word : {"0", "false", "no", "off"})
		if (text == word)
			return *out = false, true;
	return false;
}

// Bounds of an integer of a blobmsg type.
void type_bounds(int type, long long *low, long long *high)
{
	switch (type) {
	case BLOBMSG_TYPE_INT16:
		*low = INT16_MIN;
		*high = INT16_MAX;
		break;
	case BLOBMSG_TYPE_INT32:
		*low = INT32_MIN;
		*high = INT32_MAX;
		break;
	default:
		*low = LLONG_MIN;
		*high = LLONG_MAX;
		break;
	}
}

// The option's own range narrows the type's, where it has one.
void option_bounds(const ds_option &o, int type, long long *low, long long *high)
{
	type_bounds(type, low, high);
	if (o.min < o.max) {
		*low = std::max<long long>(*low, o.min);
		*high = std::min<long long>(*high, o.max);
	}
}

/* Room for one more entry, at least doubling the buffer: the library's own
 * growth by 256 bytes would copy a long list once per entry. A refused
 * growth is left to the addition, which then fails. */
void reserve_entry(blob_buf *buf, const json &value)
{
	size_t entry = 64 + (value.is_string() ? value.get_ref<const std::string &>().size() : 0);
	size_t used = static_cast<size_t>(reinterpret_cast<char *>(blob_next(buf->head)) -
					  static_cast<char *>(buf->buf));
	size_t available = static_cast<size_t>(buf->buflen);
	if (used + entry <= available)
		return;
	size_t more = std::max(entry, available);
	if (available + more > BLOB_ATTR_LEN_MASK)
		more = entry;
	if (available + more <= BLOB_ATTR_LEN_MASK)
		blob_buf_grow(buf, static_cast<int>(more));
}

} // namespace

instance_config::instance_config(const ds_plugin &plugin, std::string name, std::string label)
	: name_(std::move(name)), label_(std::move(label))
{
	option_count_ = plugin.config->option_count;
	if (option_count_ < 0 || option_count_ > 256)
		throw config_error("plug-in '" + std::string(plugin.name ? plugin.name : "?") +
				   "' declares " + std::to_string(option_count_) + " options");
	size_t size = offsetof(ds_config, options) +
		      sizeof(ds_option) * static_cast<size_t>(option_count_);
	block_.resize((size + sizeof(std::max_align_t) - 1) / sizeof(std::max_align_t));
	std::memcpy(block_.data(), plugin.config, size);
	lists_.resize(static_cast<size_t>(option_count_));
}

const ds_option &instance_config::option(int position) const
{
	const unsigned char *base = reinterpret_cast<const unsigned char *>(block_.data());
	return reinterpret_cast<const ds_option *>(base + offsetof(ds_config, options))[position];
}

ds_option &instance_config::option(int position)
{
	return const_cast<ds_option &>(
		static_cast<const instance_config *>(this)->option(position));
}

int instance_config::find(const std::string &name) const
{
	for (int p = 0; p < option_count_; p++)
		if (option(p).name && name == option(p).name)
			return p;
	std::string known;
	std::vector<std::string> names;
	for (int p = 0; p < option_count_; p++) {
		names.push_back(option(p).name ? option(p).name : "?");
		known += (p ? ", " : "") + names.back();
	}
	std::string guess = closest_key(name, names);
	throw config_error("instance '" + name_ + "': unknown option '" + name + "' (" +
			   (guess.empty() ? "" : "did you mean " + guess + "? ") +
			   "options: " + known + ")");
}

void instance_config::fail(const std::string &option, const std::string &what) const
{
	throw config_error("instance '" + name_ + "': option '" + option + "': " + what);
}

void instance_config::set(const std::string &name, const json &value)
{
	int p = find(name);
	if (option(p).kind != DS_OPTION_LIST) {
		set_scalar(p, value);
		return;
	}
	clear_list(p);
	if (value.is_array()) {
		size_t index = 1;
		for (const json &entry : value)
			add_entry(p, entry, index++);
	} else {
		add_entry(p, value, 1);
	}
}

void instance_config::set_text(const std::string &name, const std::string &text)
{
	int p = find(name);
	if (option(p).kind != DS_OPTION_LIST) {
		set_scalar(p, json(text));
		return;
	}
	if (!lists_[static_cast<size_t>(p)])
		clear_list(p);
	add_entry(p, json(text), static_cast<size_t>(option(p).count) + 1);
}

void instance_config::set_scalar(int p, const json &value)
{
	ds_option &o = option(p);
	const std::string name = o.name;
	switch (o.kind) {
	case DS_OPTION_TEXT:
		if (!value.is_string())
			fail(name, "expects a text, got " + show(value));
		texts_.push_back(value.get<std::string>());
		o.value.text = texts_.back().c_str();
		return;
	case DS_OPTION_INTEGER: {
		long long n = 0;
		long long low = 0, high = 0;
		option_bounds(o, BLOBMSG_TYPE_INT32, &low, &high);
		if (!to_integer(value, &n))
			fail(name, "expects an integer in " + std::to_string(low) + ".." +
					   std::to_string(high) + ", got " + show(value));
		if (n < low || n > high)
			fail(name, std::to_string(n) + " is outside " + std::to_string(low) + ".." +
					   std::to_string(high));
		o.value.integer = static_cast<int32_t>(n);
		return;
	}
	case DS_OPTION_BOOLEAN: {
		bool b = false;
		if (!to_boolean(value, &b))
			fail(name, "expects a boolean (1/0, true/false, yes/no, on/off), got " +
					   show(value));
		std::memset(o.value.bytes, 0, sizeof(o.value.bytes));
		o.value.boolean = b ? 1 : 0;
		return;
	}
	case DS_OPTION_SELECT: {
		std::string accepted;
		for (const ds_select_item *c = o.choices; c && c->name; c++) {
			if ((value.is_string() && value.get<std::string>() == c->name)) {
				o.value.integer = c->value;
				return;
			}
			accepted += std::string(accepted.empty() ? "" : ", ") + c->name + " (" +
				    std::to_string(c->value) + ")";
		}
		long long n = 0;
		if (to_integer(value, &n))
			for (const ds_select_item *c = o.choices; c && c->name; c++)
				if (n == c->value) {
					o.value.integer = c->value;
					return;
				}
		fail(name, "unknown choice " + show(value) + " (choices: " + accepted + ")");
	}
	default:
		fail(name, std::string("has a kind this host cannot fill (") +
				   std::to_string(o.kind) + ")");
	}
}

void instance_config::clear_list(int p)
{
	auto buf = std::unique_ptr<blob_buf, blob_buf_deleter>(new blob_buf{});
	if (blob_buf_init(buf.get(), 0) != 0)
		fail(option(p).name, "no memory for its list");
	option(p).value.list = buf->head;
	option(p).count = 0;
	lists_[static_cast<size_t>(p)] = std::move(buf);
}

void instance_config::add_entry(int p, const json &value, size_t index)
{
	ds_option &o = option(p);
	const std::string name = o.name;
	blob_buf *buf = lists_[static_cast<size_t>(p)].get();
	std::string where = "entry " + std::to_string(index) + ": ";
	reserve_entry(buf, value);
	int rc = 0;
	switch (o.element_type) {
	case BLOBMSG_TYPE_STRING:
		if (!value.is_string())
			fail(name, where + "expects a text, got " + show(value));
		rc = blobmsg_add_string(buf, nullptr, value.get<std::string>().c_str());
		break;
	case BLOBMSG_TYPE_INT16:
	case BLOBMSG_TYPE_INT32:
	case BLOBMSG_TYPE_INT64: {
		long long low = 0, high = 0, n = 0;
		option_bounds(o, o.element_type, &low, &high);
		std::string range = std::to_string(low) + ".." + std::to_string(high);
		if (!to_integer(value, &n))
			fail(name,
			     where + "expects an integer in " + range + ", got " + show(value));
		if (n < low || n > high)
			fail(name, where + std::to_string(n) + " is outside " + range);
		if (o.element_type == BLOBMSG_TYPE_INT16)
			rc = blobmsg_add_u16(buf, nullptr, static_cast<uint16_t>(n));
		else if (o.element_type == BLOBMSG_TYPE_INT32)
			rc = blobmsg_add_u32(buf, nullptr, static_cast<uint32_t>(n));
		else
			rc = blobmsg_add_u64(buf, nullptr, static_cast<uint64_t>(n));
		break;
	}
	case BLOBMSG_TYPE_INT8: {
		bool b = false;
		if (!to_boolean(value, &b))
			fail(name, where + "expects a boolean, got " + show(value));
		rc = blobmsg_add_u8(buf, nullptr, b ? 1 : 0);
		break;
	}
	default:
		fail(name, "has list entries of a type this host cannot fill (" +
				   std::to_string(o.element_type) + ")");
	}
	if (rc != 0)
		fail(name, where + "does not fit: a list holds at most " +
				   std::to_string(BLOB_ATTR_LEN_MASK) + " bytes");
	o.value.list = buf->head; /* the head moves when the buffer grows */
	o.count++;
}

void instance_config::check_limits(size_t file_name_room, int max_list_entries) const
{
	if (name_.size() > file_name_room)
		throw config_error("instance '" + name_.substr(0, 40) + "...': the name has " +
				   std::to_string(name_.size()) + " bytes; at most " +
				   std::to_string(file_name_room) +
				   " fit the file names of its cache and lock files");
	for (int p = 0; p < option_count_; p++) {
		const ds_option &o = option(p);
		if (o.kind == DS_OPTION_LIST && o.count > max_list_entries)
			fail(o.name, std::to_string(o.count) + " entries, more than the " +
					     std::to_string(max_list_entries) +
					     " a statement can compare (SQLite's limits)");
	}
}

namespace {

std::vector<std::string> keys_of(const std::vector<file_key> &keys,
				 std::initializer_list<const char *> more)
{
	std::vector<std::string> out(more.begin(), more.end());
	for (const file_key &k : keys)
		out.push_back(k.key);
	return out;
}

/* A run stops at the first unknown key; --check names every one of them
 * with the values it refuses, and goes on without the key. */
void unknown_key(const options &o, const std::string &file, const std::string &path,
		 const std::string &key, const std::vector<std::string> &known)
{
	std::string guess = closest_key(key, known);
	std::string refused = file + ": " + path + key + ": unknown key" +
			      (guess.empty() ? std::string() : " (did you mean " + guess + "?)");
	if (!o.check)
		throw config_error(refused);
	o.refused_values->push_back(refused);
}

/* An option of the plug-in set, or with --check its refusal listed with
 * the other problems and the option left as it was. */
template <typename Set>
void set_option(const options &o, Set &&set)
{
	try {
		set();
	} catch (const config_error &e) {
		if (!o.check)
			throw;
		o.refused_values->push_back(e.what());
	}
}

const file_key *find_key(const std::vector<file_key> &keys, const std::string &key)
{
	for (const file_key &k : keys)
		if (k.key == key)
			return &k;
	return nullptr;
}

} // namespace

namespace {

/* An output's target in a file: a text, or for a kind with several, an
 * array of texts; each checked. */
std::string target_in_file(const output_kind &kind, const json &value, const std::string &where)
{
	std::vector<std::string> given;
	if (value.is_string()) {
		given.push_back(value.get<std::string>());
	} else if (kind.failover && value.is_array() && !value.empty() &&
		   std::all_of(value.begin(), value.end(),
			       [](const json &entry) { return entry.is_string(); })) {
		for (const json &entry : value)
			given.push_back(entry.get<std::string>());
	} else {
		throw config_error(where + (kind.failover
						    ? ": expects a text, or an array of texts "
						      "tried in order"
						    : ": expects a text"));
	}
	std::string target;
	for (const std::string &one : given) {
		std::string refused = check_targets(kind, one);
		if (refused.empty() && !target.empty())
			refused = add_target(kind, &target, one);
		else if (refused.empty())
			target = one;
		if (!refused.empty())
			throw config_error(where + ": " + refused);
	}
	return target;
}

} // namespace

void apply_host_settings(options &o, const config_document &document)
{
	const std::string file = "configuration file '" + document.path + "'";
	const json &root = document.root;
	if (!root.is_object())
		throw config_error(file + ": expects {\"host\": {...}, \"instances\": [...]}");
	for (auto it = root.begin(); it != root.end(); ++it)
		if (it.key() != "host" && it.key() != "instances")
			unknown_key(o, file, "", it.key(), {"host", "instances"});
	if (!root.contains("host"))
		return;
	const json &host = root["host"];
	if (!host.is_object())
		throw config_error(file + ": host: expects an object");
	std::vector<file_key> keys = file_keys(file_scope::host);
	const output_kind *chosen = nullptr;
	for (auto it = host.begin(); it != host.end(); ++it) {
		std::string where = "host." + it.key();
		const file_key *k = find_key(keys, it.key());
		if (!k) {
			unknown_key(o, file, "host.", it.key(), keys_of(keys, {}));
			continue;
		}
		if (k->setting) {
			take_file_setting(o, *k->setting, it.value(), file + ": " + where);
			continue;
		}
		if (chosen)
			throw config_error(file + ": host: give one output, not both " +
					   chosen->config_key + " and " + k->output->config_key);
		chosen = k->output;
		std::string target = target_in_file(*k->output, it.value(), file + ": " + where);
		if (!o.given.count(k->output->flag) &&
		    std::none_of(
			    output_kinds.begin(), output_kinds.end(),
			    [&](const output_kind *kind) { return o.given.count(kind->flag); }))
			o.output = {k->output, target};
	}
}

std::vector<std::unique_ptr<instance_config>>
instances_of_document(const ds_plugin &plugin, const config_document &document, const options &o)
{
	const std::string file = "configuration file '" + document.path + "'";
	const json &root = document.root;
	const json *list =
		root.is_object() && root.contains("instances") ? &root["instances"] : nullptr;
	/* an empty list: a host that waits to be given instances (the package's first run) */
	if (!list || !list->is_array())
		throw config_error(file + ": expects {\"instances\": [{\"name\": ..., \"options\": "
					  "{...}}, ...]}");
	std::vector<file_key> setting_keys = file_keys(file_scope::instance);
	std::vector<std::string> known = keys_of(setting_keys, {"name", "label", "options"});
	for (const output_kind *kind : output_kinds)
		known.push_back(kind->config_key);
	std::vector<std::unique_ptr<instance_config>> out;
	for (size_t index = 0; index < list->size(); index++) {
		const json &item = (*list)[index];
		std::string path = "instances[" + std::to_string(index) + "]";
		std::string where = file + ": " + path;
		if (!item.is_object())
			throw config_error(where + ": expects an object");
		for (auto it = item.begin(); it != item.end(); ++it)
			if (std::find(known.begin(), known.end(), it.key()) == known.end())
				unknown_key(o, file, path + ".", it.key(), known);
		auto text_of = [&](const char *key, const std::string &fallback) {
			if (!item.contains(key))
				return fallback;
			if (!item[key].is_string())
				throw config_error(where + "." + key + ": expects a text");
			return item[key].get<std::string>();
		};
		std::string name = text_of("name", std::to_string(index + 1));
		for (const auto &other : out)
			if (other->name() == name)
				throw config_error(where + ".name: the name '" + name +
						   "' is used twice");
		auto instance =
			std::make_unique<instance_config>(plugin, name, text_of("label", name));
		options own = o; /* the host's settings, then the instance's */
		for (const file_key &k : setting_keys)
			if (item.contains(k.key))
				take_file_setting(own, *k.setting, item[k.key],
						  where + "." + k.key);
		output_choice output;
		for (const output_kind *listed : output_kinds) {
			const output_kind &kind = *listed;
			if (!item.contains(kind.config_key))
				continue;
			if (output.kind)
				throw config_error(where + ": give one output, not both " +
						   output.kind->config_key + " and " +
						   kind.config_key);
			output = {&kind, target_in_file(kind, item[kind.config_key],
							where + "." + kind.config_key)};
		}
		instance->settings = instance_settings::of(own, output);
		if (item.contains("options")) {
			if (!item["options"].is_object())
				throw config_error(where + ".options: expects an object");
			for (auto it = item["options"].begin(); it != item["options"].end(); ++it)
				set_option(o, [&] { instance->set(it.key(), it.value()); });
		}
		out.push_back(std::move(instance));
	}
	return out;
}

std::string option_value_text(const ds_option &o)
{
	switch (o.kind) {
	case DS_OPTION_TEXT: return std::string("\"") + (o.value.text ? o.value.text : "") + "\"";
	case DS_OPTION_INTEGER: return std::to_string(o.value.integer);
	case DS_OPTION_BOOLEAN: return o.value.boolean ? "true" : "false";
	case DS_OPTION_SELECT: {
		for (const ds_select_item *c = o.choices; c && c->name; c++)
			if (c->value == o.value.integer)
				return std::string(c->name) + " (" + std::to_string(c->value) + ")";
		return std::to_string(o.value.integer);
	}
	case DS_OPTION_LIST: {
		if (o.count == 0) /* the block's default words are no list */
			return "[]";
		std::string text = "[";
		size_t rem = 0;
		blob_attr *pos = nullptr;
		int n = 0;
		blob_for_each_attr(pos, o.value.list, rem)
		{
			text += n++ ? ", " : "";
			if (blob_id(pos) == BLOBMSG_TYPE_STRING)
				text += std::string("\"") + blobmsg_get_string(pos) + "\"";
			else if (blob_id(pos) == BLOBMSG_TYPE_INT16)
				text += std::to_string(static_cast<int16_t>(blobmsg_get_u16(pos)));
			else if (blob_id(pos) == BLOBMSG_TYPE_INT32)
				text += std::to_string(static_cast<int32_t>(blobmsg_get_u32(pos)));
			else if (blob_id(pos) == BLOBMSG_TYPE_INT64)
				text += std::to_string(static_cast<int64_t>(blobmsg_get_u64(pos)));
			else
				text += blobmsg_get_u8(pos) ? "true" : "false";
		}
		return text + "]";
	}
	default: return "?";
	}
}

std::string instance_settings::signature() const
{
	return std::string(output.kind ? output.kind->config_key : "") + '\0' + output.target +
	       '\0' + values.signature();
}

instance_settings instance_settings::of(const options &o, const output_choice &output)
{
	return {output, o.values.only(instance_object)};
}

std::string instance_settings::heartbeat_topic() const
{
	if (!output.kind)
		return {};
	for (const flag &f : output.kind->settings)
		if (std::strcmp(f.name, "--heartbeat-topic") == 0)
			return values.text(f);
	return {};
}

std::vector<std::string> instance_settings::heartbeat_places() const
{
	std::vector<std::string> places;
	if (!heartbeat_url().empty())
		places.push_back("POST " + heartbeat_url());
	std::string topic = heartbeat_topic();
	if (!topic.empty())
		places.push_back("publish " + output.target + " " + topic);
	return places;
}

namespace {

/* The most entries a filter list may have: its clause holds one comparison
 * per entry, ORed, and SQLite refuses an expression tree deeper than its
 * limit (two levels go to the clause's own AND and parentheses). */
int max_list_entries()
{
	sqlite3 *db = nullptr;
	int depth = 1000, variables = 32766;
	if (sqlite3_open(":memory:", &db) == SQLITE_OK) {
		depth = sqlite3_limit(db, SQLITE_LIMIT_EXPR_DEPTH, -1);
		variables = sqlite3_limit(db, SQLITE_LIMIT_VARIABLE_NUMBER, -1);
	}
	sqlite3_close(db);
	if (depth <= 0) /* 0: no limit */
		depth = INT_MAX;
	return std::min(depth - 2, variables - 2);
}

/* The placeholders of the instance's target and settings replaced by the
 * machine's and the instance's names. */
void expand_placeholders(instance_config &c, const identity &machine)
{
	identity who = machine;
	who.instance = c.name();
	instance_settings &s = c.settings;
	std::string where = "instance '" + c.name() + "': ";
	if (s.output.kind) {
		try {
			s.output.target = expand_identity(s.output.target, who,
							  s.output.kind->target_identity);
		} catch (const config_error &e) {
			throw config_error(where + s.output.kind->config_key + ": " + e.what());
		}
	}
	/* another output's rows are not this instance's: left as they are;
	 * a heartbeat's URL takes the HTTP output's */
	const output_kind *http = find_output_by_flag("--http");
	bool heartbeat_posted = !s.heartbeat_url().empty();
	auto of_another_output = [&](const char *name) {
		for (const output_kind *kind : output_kinds)
			if (kind != s.output.kind && !(kind == http && heartbeat_posted))
				for (const flag &f : kind->settings)
					if (std::strcmp(f.name, name) == 0)
						return true;
		return false;
	};
	s.values.rewrite(identity_text | identity_header | identity_field | identity_topic |
				 identity_url,
			 [&](const char *name, unsigned row_where, const std::string &value) {
				 if (of_another_output(name))
					 return value;
				 try {
					 return expand_identity(
						 value, who,
						 row_where & identity_header  ? identity_use::header
						 : row_where & identity_field ? identity_use::field
						 : row_where & identity_topic ? identity_use::topic
						 : row_where & identity_url   ? identity_use::url
									      : identity_use::text);
				 } catch (const config_error &e) {
					 throw config_error(where + name + ": " + e.what());
				 }
			 });
}

/* A fixed field of a name the plug-in gives its rows would stand in for
 * the row's own value in every row that lacks it: made-up data. */
void refuse_fields_of_the_plugin(const ds_plugin &plugin, const instance_config &c)
{
	for (const std::string &field : c.settings.fields()) {
		std::string name = field.substr(0, field.find('='));
		bool taken = false;
		std::string names;
		for (const ds_attr *a = plugin.attrs; a && a->name; a++) {
			taken |= name == a->name;
			names += std::string(names.empty() ? "" : ", ") + a->name;
		}
		if (taken)
			throw config_error("instance '" + c.name() + "': --field " + name +
					   ": the plug-in's rows have a field of that name; a "
					   "fixed field takes a name that is none of theirs (" +
					   names + ")");
	}
}

/* A heartbeat needs a place to go; a plain URL never gets what the
 * instance's own output sends only over TLS. */
void check_heartbeats(const std::vector<std::unique_ptr<instance_config>> &configs)
{
	const output_kind *http = find_output_by_flag("--http");
	bool wanted = false, placed = false;
	for (const auto &c : configs) {
		const instance_settings &s = c->settings;
		if (s.heartbeat_s() <= 0)
			continue;
		wanted = true;
		placed |= !s.heartbeat_places().empty();
		const std::string &url = s.heartbeat_url();
		if (url.empty() || http->tls(url))
			continue;
		std::string secret = http->secret_sent(url, s.values);
		std::vector<std::string> targets = s.output.targets();
		bool own_tls = s.output.kind == http &&
			       std::any_of(targets.begin(), targets.end(), http->tls);
		if (!secret.empty() && own_tls)
			throw config_error(
				"instance '" + c->name() + "': --heartbeat-url " + http->show(url) +
				" is plain HTTP and would get " + secret +
				" that the instance sends only over TLS (give an https:// "
				"URL)");
	}
	if (wanted && !placed)
		throw config_error("--heartbeat has nowhere to go: give --heartbeat-url, or "
				   "--heartbeat-topic for an instance with an MQTT output");
}

/* What one instance's output holds exclusively, no other may use. */
void refuse_shared_use(const std::vector<std::unique_ptr<instance_config>> &configs)
{
	std::map<std::string, std::string> users; /* what is used, by whom */
	for (const auto &c : configs) {
		const output_choice &output = c->settings.output;
		if (!output.kind || !output.kind->exclusive_use)
			continue;
		std::vector<std::string> targets = output.targets();
		std::set<std::string> own; /* one instance may list a broker twice */
		for (const std::string &target : targets) {
			std::string used = output.kind->exclusive_use(target, c->settings.values);
			if (used.empty() || !own.insert(used).second)
				continue;
			auto [it, first] = users.emplace(used, c->name());
			if (!first)
				throw config_error("instances '" + it->second + "' and '" +
						   c->name() + "' both use " + used);
		}
	}
}

} // namespace

std::vector<std::unique_ptr<instance_config>>
make_configs(const ds_plugin &plugin, const options &o, const config_document *document)
{
	std::vector<std::unique_ptr<instance_config>> configs;
	if (document) {
		configs = instances_of_document(plugin, *document, o);
	} else {
		auto c = std::make_unique<instance_config>(plugin, o.name, o.label);
		for (const auto &[name, value] : o.settings)
			set_option(o, [&] { c->set_text(name, value); });
		c->settings = instance_settings::of(o, output_choice{});
		configs.push_back(std::move(c));
	}
	int entries = max_list_entries();
	size_t room = instance_name_room(cache_directory, plugin.name);
	identity machine = machine_identity(""); /* as it is now: at the start, at each reload */
	for (auto &c : configs) {
		c->check_limits(room, entries);
		refuse_fields_of_the_plugin(plugin, *c);
		if (!c->settings.output.kind)
			c->settings.output = o.output;
		expand_placeholders(*c, machine);
		const output_choice &output = c->settings.output;
		std::string refused = check_failover_secrets(output, c->settings.values);
		if (!refused.empty())
			throw config_error("instance '" + c->name() + "': " + refused);
		if (!output.kind || !output.kind->check_settings)
			continue;
		for (const std::string &target : output.targets()) {
			refused = output.kind->check_settings(target, c->settings.values);
			if (!refused.empty())
				throw config_error("instance '" + c->name() + "': " + refused);
		}
	}
	refuse_shared_use(configs);
	check_heartbeats(configs);
	return configs;
}

void blob_buf_deleter::operator()(blob_buf *buf) const
{
	blob_buf_free(buf);
	delete buf;
}

run_config::run_config() = default;
run_config::run_config(run_config &&) noexcept = default;
run_config &run_config::operator=(run_config &&) noexcept = default;
run_config::~run_config() = default;

run_config load_run_config(const options &command_line, const plugin_loader &load,
			   const std::string *text)
{
	run_config run;
	run.o = command_line;
	if (!run.o.config_file.empty()) {
		run.document = std::make_unique<config_document>(
			text ? parse_config_document(*text, run.o.config_file)
			     : read_config_document(run.o.config_file));
		apply_host_settings(run.o, *run.document);
	}
	run.plugin = &load(run.o);
	run.instances = make_configs(*run.plugin, run.o, run.document.get());
	return run;
}

} // namespace ds_host
