#include "host/common/batch_json.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstring>
#include <deque>
#include <utility>
#include <vector>

#include "host/common/batch_parts.h"
#include "platform/blob_api.h"

namespace ds_host {

namespace {

const char hex_digits[] = "0123456789abcdef";
const char replacement[] = "\xEF\xBF\xBD"; /* U+FFFD */

void append_ascii(std::string &out, unsigned char c)
{
	switch (c) {
	case '"': out += "\\\""; return;
	case '\\': out += "\\\\"; return;
	case '\b': out += "\\b"; return;
	case '\f': out += "\\f"; return;
	case '\n': out += "\\n"; return;
	case '\r': out += "\\r"; return;
	case '\t': out += "\\t"; return;
	default:
		if (c < 0x20) {
			char escape[] = {
				'\\', 'u', '0', '0', hex_digits[c >> 4], hex_digits[c & 15]};
			out.append(escape, sizeof(escape));
		} else {
			out += static_cast<char>(c);
		}
	}
}

/*
 * A quoted string. UTF-8 is checked as a strict decoder does (no overlong
 * forms, no surrogates, nothing above U+10FFFF): a byte that cannot start a
 * sequence becomes U+FFFD; a sequence broken off becomes one U+FFFD and the
 * byte that broke it is read again; one cut off at the end becomes U+FFFD.
 */
/* Bytes written as they are: printable ASCII but for the quote and the backslash. */
struct plain_bytes {
	bool plain[256] = {};
	constexpr plain_bytes()
	{
		for (int c = 0x20; c < 0x80; c++)
			plain[c] = c != '"' && c != '\\';
	}
};
constexpr plain_bytes plain_table;

/* Where the run of plain bytes from `from` ends: eight at a time while all
 * eight are plain, then byte by byte. */
size_t plain_run_end(const char *text, size_t from, size_t length)
{
	constexpr uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
	auto has_zero = [](uint64_t v) { return (v - ones) & ~v & highs; };
	size_t at = from;
	for (; at + 8 <= length; at += 8) {
		uint64_t v;
		std::memcpy(&v, text + at, 8);
		/* a byte of 0x80 or more, below 0x20, a quote or a backslash */
		if ((v & highs) || has_zero(v & ~(0x1f * ones)) || has_zero(v ^ ('"' * ones)) ||
		    has_zero(v ^ ('\\' * ones)))
			break;
	}
	while (at < length && plain_table.plain[static_cast<unsigned char>(text[at])])
		at++;
	return at;
}

void append_string(std::string &out, const char *text, size_t length)
{
	out += '"';
	size_t accepted = out.size(); /* the output's end after the last whole character */
	int need = 0;                 /* continuation bytes still due */
	unsigned char low = 0x80, high = 0xbf;
	for (size_t i = 0; i < length; i++) {
		unsigned char c = static_cast<unsigned char>(text[i]);
		if (need == 0) {
			if (plain_table.plain[c]) { /* a run of them in one append */
				size_t end = plain_run_end(text, i + 1, length);
				out.append(text + i, end - i);
				accepted = out.size();
				i = end - 1;
				continue;
			}
			if (c < 0x80) {
				append_ascii(out, c);
				accepted = out.size();
				continue;
			}
			low = 0x80, high = 0xbf;
			if (c >= 0xc2 && c <= 0xdf) {
				need = 1;
			} else if (c >= 0xe0 && c <= 0xef) {
				need = 2;
				if (c == 0xe0)
					low = 0xa0;
				else if (c == 0xed)
					high = 0x9f;
			} else if (c >= 0xf0 && c <= 0xf4) {
				need = 3;
				if (c == 0xf0)
					low = 0x90;
				else if (c == 0xf4)
					high = 0x8f;
			} else {
				out += replacement; /* not a start: dropped */
				accepted = out.size();
				continue;
			}
			out += static_cast<char>(c);
			continue;
		}
		if (c >= low && c <= high) {
			out += static_cast<char>(c);
			low = 0x80, high = 0xbf;
			if (--need == 0)
				accepted = out.size();
			continue;
		}
		out.resize(accepted); /* the broken sequence */
		out += replacement;
		accepted = out.size();
		need = 0;
		i--; /* the byte may start something of its own */
	}
	if (need > 0) {
		out.resize(accepted);
		out += replacement;
	}
	out += '"';
}

void append_integer(std::string &out, int64_t value)
{
	char digits[24];
	char *end = digits + sizeof(digits);
	char *at = end;
	uint64_t magnitude =
		value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
	do {
		*--at = static_cast<char>('0' + magnitude % 10);
		magnitude /= 10;
	} while (magnitude);
	if (value < 0)
		*--at = '-';
	out.append(at, static_cast<size_t>(end - at));
}

/* The names of a table whose names are all distinct, and their keys as
 * written ("name": and after the first ,"name":). */
struct table_shape {
	std::vector<std::string> names;
	std::vector<std::string> keys;
};

/* The last few shapes of distinct names met at each depth of nesting: a
 * batch's rows share one or two (a row without a host name has one name
 * less), and a table with the names of one of them in the same order
 * needs no search for repeats. */
struct table_shapes {
	static constexpr size_t kept = 4;
	std::deque<std::deque<table_shape>> by_depth; /* deques keep shapes in place as they grow */
	size_t depth = 0;
	const std::vector<row_field> *fields = nullptr; /* each row's fixed fields */
	size_t row_depth = 0; /* the depth of the rows: 0 for one row, 1 in an array */
	std::deque<table_shape> &current()
	{
		while (by_depth.size() <= depth)
			by_depth.emplace_back();
		return by_depth[depth];
	}
};

void append_value(std::string &out, const blob_attr *attr, table_shapes &shapes);

/* An attribute that holds its own header and whose name header lies inside
 * it: the blobmsg accessors of any other would read past it. A plug-in writes none; if one did, it is
 * written as null without a name instead of crashing the host. */
bool header_fits(const blob_attr *attr)
{
	if (blob_raw_len(attr) < sizeof(blob_attr))
		return false; /* shorter than its own header */
	if (!blob_is_extended(attr))
		return true;
	size_t length = blob_len(attr);
	if (length < sizeof(blobmsg_hdr))
		return false;
	const blobmsg_hdr *hdr = static_cast<const blobmsg_hdr *>(blob_data(attr));
	size_t name_length = blobmsg_namelen(hdr);
	return static_cast<size_t>(blobmsg_hdrlen(static_cast<unsigned>(name_length))) <= length &&
	       hdr->name[name_length] == '\0';
}

/* A name as a C text, for keys. */
const char *name_of(const blob_attr *attr) { return header_fits(attr) ? blobmsg_name(attr) : ""; }

/* Whether the table has the names of the shape, in its order. */
bool has_names(const blob_attr *attr, const table_shape &shape)
{
	size_t count = 0;
	size_t rem = 0;
	blob_attr *pos = nullptr;
	blobmsg_for_each_attr(pos, attr, rem)
	{
		if (count == shape.names.size())
			return false;
		const std::string &known = shape.names[count++];
		if (std::strncmp(known.c_str(), name_of(pos), known.size() + 1) != 0)
			return false;
	}
	return count == shape.names.size();
}

/* The shape of the table's names when they are all distinct, else NULL. */
const table_shape *distinct_names(const blob_attr *attr, std::deque<table_shape> &known)
{
	for (const table_shape &shape : known)
		if (has_names(attr, shape))
			return &shape;
	table_shape shape;
	size_t rem = 0;
	blob_attr *pos = nullptr;
	blobmsg_for_each_attr(pos, attr, rem)
	{
		const char *name = name_of(pos);
		for (const std::string &earlier : shape.names)
			if (earlier == name)
				return nullptr;
		shape.names.emplace_back(name);
	}
	for (const std::string &name : shape.names) {
		std::string key = shape.keys.empty() ? "" : ",";
		append_string(key, name.data(), name.size());
		shape.keys.push_back(key + ':');
	}
	if (known.size() == table_shapes::kept)
		known.pop_back();
	known.push_front(std::move(shape));
	return &known.front();
}

/* Whether a member before pos has that name. */
bool named_before(const blob_attr *attr, const blob_attr *pos, const char *name)
{
	size_t rem = 0;
	blob_attr *earlier = nullptr;
	blobmsg_for_each_attr(earlier, attr, rem)
	{
		if (earlier == pos)
			return false;
		if (std::strcmp(name_of(earlier), name) == 0)
			return true;
	}
	return false;
}

/* The last member from pos on (rem bytes are left from pos) with pos's name. */
const blob_attr *last_named(const blob_attr *pos, size_t rem, const char *name)
{
	const blob_attr *last = pos;
	size_t later_rem = rem - blob_pad_len(pos);
	const blob_attr *later = blob_next(pos);
	for (; later_rem >= sizeof(blob_attr) && blob_pad_len(later) <= later_rem &&
	       blob_pad_len(later) >= sizeof(blob_attr);
	     later_rem -= blob_pad_len(later), later = blob_next(later))
		if (std::strcmp(name_of(later), name) == 0)
			last = later;
	return last;
}

/* A row's fixed fields after its own, each whose name the row lacks. */
void append_fields(std::string &out, const blob_attr *row, bool empty, const table_shapes &shapes)
{
	for (const row_field &field : *shapes.fields) {
		bool has = false;
		size_t rem = 0;
		blob_attr *pos = nullptr;
		blobmsg_for_each_attr(pos, row, rem) has = has || field.name == name_of(pos);
		if (has)
			continue;
		out += empty ? field.member.substr(1) : field.member;
		empty = false;
	}
}

void append_container(std::string &out, const blob_attr *attr, int type, table_shapes &shapes)
{
	bool table = type == BLOBMSG_TYPE_TABLE;
	bool row = table && shapes.fields && shapes.depth == shapes.row_depth;
	const table_shape *distinct = table ? distinct_names(attr, shapes.current()) : nullptr;
	shapes.depth++;
	out += table ? '{' : '[';
	bool first = true;
	size_t rem = 0;
	blob_attr *pos = nullptr;
	if (distinct) {
		size_t member = 0;
		blobmsg_for_each_attr(pos, attr, rem)
		{
			out += distinct->keys[member++]; /* with the comma before it */
			append_value(out, pos, shapes);
		}
		if (row)
			append_fields(out, attr, member == 0, shapes);
		out += '}';
		shapes.depth--;
		return;
	}
	blobmsg_for_each_attr(pos, attr, rem)
	{
		const blob_attr *value = pos;
		const char *name = nullptr;
		if (table) {
			name = name_of(pos);
			/* a name seen before keeps its first place and takes its last value */
			if (named_before(attr, pos, name))
				continue;
			value = last_named(pos, rem, name);
		}
		if (!first)
			out += ',';
		first = false;
		if (table) {
			append_string(out, name, std::strlen(name));
			out += ':';
		}
		append_value(out, value, shapes);
	}
	if (row)
		append_fields(out, attr, first, shapes);
	out += table ? '}' : ']';
	shapes.depth--;
}

/* A number as signed as the plug-in meant it; 0 for a value cut short. */
void append_number(std::string &out, const blob_attr *attr, int type)
{
	static const size_t sizes[] = {0, 0, 0, 0, 8, 4, 2, 1};
	if (blobmsg_data_len(attr) < sizes[type]) {
		out += '0';
		return;
	}
	/* the library's getters take a non-const attribute; they only read it */
	blob_attr *value = const_cast<blob_attr *>(attr);
	switch (type) {
	case BLOBMSG_TYPE_INT64:
		append_integer(out, static_cast<int64_t>(blobmsg_get_u64(value)));
		break;
	case BLOBMSG_TYPE_INT32:
		append_integer(out, static_cast<int32_t>(blobmsg_get_u32(value)));
		break;
	case BLOBMSG_TYPE_INT16:
		append_integer(out, static_cast<int16_t>(blobmsg_get_u16(value)));
		break;
	default: out += blobmsg_get_u8(value) != 0 ? "true" : "false"; break;
	}
}

void append_value(std::string &out, const blob_attr *attr, table_shapes &shapes)
{
	if (!header_fits(attr)) {
		out += "null";
		return;
	}
	int type = static_cast<int>(blob_id(attr));
	switch (type) {
	case BLOBMSG_TYPE_ARRAY:
	case BLOBMSG_TYPE_TABLE: append_container(out, attr, type, shapes); return;
	case BLOBMSG_TYPE_STRING: {
		const char *text = static_cast<const char *>(blobmsg_data(attr));
		size_t length = blobmsg_data_len(attr);
		const void *nul = std::memchr(text, '\0', length);
		append_string(out, text,
			      nul ? static_cast<size_t>(static_cast<const char *>(nul) - text)
				  : length);
		return;
	}
	case BLOBMSG_TYPE_INT64:
	case BLOBMSG_TYPE_INT32:
	case BLOBMSG_TYPE_INT16:
	case BLOBMSG_TYPE_INT8: append_number(out, attr, type); return;
	case BLOBMSG_TYPE_DOUBLE: {
		/* rare in a batch: the JSON library's shortest round-trip form */
		double value = blobmsg_data_len(attr) < 8
				       ? 0.0
				       : blobmsg_get_double(const_cast<blob_attr *>(attr));
		out += nlohmann::json(value).dump();
		return;
	}
	default: out += "null"; return;
	}
}

} // namespace

void append_batch_json(std::string &out, const blob_attr *root,
		       const std::vector<row_field> *fields)
{
	table_shapes shapes;
	if (fields && !fields->empty()) {
		shapes.fields = fields;
		shapes.row_depth = header_fits(root) && blob_id(root) == BLOBMSG_TYPE_ARRAY ? 1 : 0;
	}
	append_value(out, root, shapes);
}

void append_batch_rows(std::string &out, const blob_attr *root,
		       const std::vector<row_field> *fields)
{
	table_shapes shapes; /* shared by the rows: they have the same names */
	if (fields && !fields->empty())
		shapes.fields = fields; /* each line is a row: at depth 0 */
	if (!header_fits(root) || blob_id(root) != BLOBMSG_TYPE_ARRAY) {
		append_value(out, root, shapes);
		out += '\n';
		return;
	}
	size_t rem = 0;
	blob_attr *pos = nullptr;
	blobmsg_for_each_attr(pos, root, rem)
	{
		append_value(out, pos, shapes);
		out += '\n';
	}
}

std::string rows_as_array(const std::string &rows)
{
	std::string array = "[";
	for (const row_span &row : find_rows(rows, true)) {
		if (array.size() > 1)
			array += ',';
		array.append(rows, row.begin, row.end - row.begin);
	}
	return array + "]";
}

row_field make_row_field(const std::string &name, const std::string &value)
{
	row_field field{name, ","};
	append_string(field.member, name.data(), name.size());
	field.member += ':';
	append_string(field.member, value.data(), value.size());
	static const std::string placeholder = "{batch_key}"; /* as JSON writes it */
	for (size_t at; (at = field.member.find(placeholder)) != std::string::npos;)
		field.member.replace(at, placeholder.size(), 1, batch_key_mark);
	return field;
}

void put_batch_key(std::string &json, const std::string &key)
{
	for (size_t at = 0; (at = json.find(batch_key_mark, at)) != std::string::npos;
	     at += key.size())
		json.replace(at, 1, key);
}

std::string batch_line(const blob_attr *root)
{
	std::string out;
	append_batch_json(out, root);
	out += '\n';
	return out;
}

void append_json_string(std::string &out, const std::string &text)
{
	append_string(out, text.data(), text.size());
}

} // namespace ds_host
