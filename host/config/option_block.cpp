// An instance's configuration block: every value checked against the
// plug-in's own option table, then laid into a block of the plug-in's layout.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstring>
#include <string>

#include "host/common/text.h"
#include "host/config/config_file.h"
#include "host/config/host_config.h"
#include "platform/blob_api.h"

namespace ds_host {

using nlohmann::json;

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

void blob_buf_deleter::operator()(blob_buf *buf) const
{
	blob_buf_free(buf);
	delete buf;
}

} // namespace ds_host
