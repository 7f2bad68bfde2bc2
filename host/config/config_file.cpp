/*
 * Turns a configuration file into a JSON document with environment variables filled in, or throws
 * a config_error that says where it went wrong. Control runs from reading the file under a size
 * limit, through a NUL check and an event-driven parse into document_builder, to a walk that
 * substitutes variables in the finished tree. The builder stops the parse by returning false and
 * leaves its reason in its own fields, which the caller turns into an exception. A separate helper
 * finds the known key nearest to a mistyped one.
 */
#include "host/config/config_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "host/common/owned_fd.h"
#include "host/config/host_config.h"

namespace ds_host {

using nlohmann::json;

namespace {

/* Builds the document from the parser's events: a key given twice in one
 * object, a NUL byte in a text and nesting deeper than max_json_depth stop
 * it, each with where in the document it was. */
class document_builder {
public:
	// The result of a handler steers the parser: true goes on, false ends sax_parse, which then
	// returns false too.
	bool null() { return place(json(nullptr)); }
	bool boolean(bool value) { return place(json(value)); }
	bool number_integer(json::number_integer_t value) { return place(json(value)); }
	bool number_unsigned(json::number_unsigned_t value) { return place(json(value)); }
	bool number_float(json::number_float_t value, const std::string &)
	{
		return place(json(value));
	}
	bool string(std::string &value)
	{
		if (value.find('\0') != std::string::npos)
			return refuse(where(true) + ": a text with a NUL byte");
		return place(json(std::move(value)));
	}
	bool binary(json::binary_t &) { return refuse("binary values are no JSON"); }
	bool start_object(size_t) { return open(json::object()); }
	bool start_array(size_t) { return open(json::array()); }
	bool end_object() { return close(); }
	bool end_array() { return close(); }
	bool key(std::string &name)
	{
		// A key event comes only inside an object, so there is an open frame. The key is stored
		// before the checks because where(true) reads it from the frame.
		frame &top = frames_.back();
		top.key = name;
		if (name.find('\0') != std::string::npos)
			return refuse(where(false) + ": a key with a NUL byte");
		if (top.value->contains(name))
			return refuse(where(true) + ": the key is given twice");
		return true;
	}
	bool parse_error(size_t position, const std::string &, const nlohmann::detail::exception &e)
	{
		syntax_position_ = position;
		std::string what = e.what();
		// The library's message already holds its own prefix and position; only the text after
		// "column N: " is kept, since the caller puts path, line and column in front. A message
		// without that pattern is kept whole.
		size_t column = what.find("column ");
		size_t colon = column == std::string::npos ? column : what.find(": ", column);
		reason_ = colon == std::string::npos ? what : what.substr(colon + 2);
		return false;
	}

	json root;
	std::string refusal;         /* why the builder stopped, with where */
	size_t syntax_position_ = 0; /* bytes read when the syntax failed; 0: no syntax error */
	std::string reason_;

private:
	// One container still open, the outermost first. The pointer into the parent stays valid
	// because the parent gains no element until this container is closed.
	struct frame {
		json *value;
		std::string key; /* of an object: the key being read */
	};

	// Keeps the first reason and returns false, so a handler can return the call directly.
	bool refuse(const std::string &why)
	{
		if (refusal.empty())
			refusal = why;
		return false;
	}

	// The path of the value being read (with_key) or of its object.
	std::string where(bool with_key) const
	{
		std::string path;
		for (size_t i = 0; i < frames_.size(); i++) {
			const frame &f = frames_[i];
			bool last = i + 1 == frames_.size();
			if (f.value->is_array()) { /* its last element, or the one being read */
				// An enclosing array already holds the child container, so its index is size - 1;
				// in the innermost array the value being read is not yet added, so its index is
				// size. With two elements stored, a third that is refused is reported as [2].
				if (!last)
					path += "[" + std::to_string(f.value->size() - 1) + "]";
				else if (with_key)
					path += "[" + std::to_string(f.value->size()) + "]";
			} else if (!last || with_key) {
				path += (path.empty() ? "" : ".") + f.key;
			}
		}
		return path.empty() ? "the document" : path;
	}

	// Stores the value where the parse stands: as the root, at the end of the open array, or under
	// the open object's latest key. The returned pointer is what open() keeps in its frame.
	json *slot(json value)
	{
		if (frames_.empty()) {
			root = std::move(value);
			return &root;
		}
		frame &top = frames_.back();
		if (top.value->is_array()) {
			top.value->push_back(std::move(value));
			return &top.value->back();
		}
		json &member = (*top.value)[top.key];
		member = std::move(value);
		return &member;
	}

	bool place(json value)
	{
		slot(std::move(value));
		return true;
	}

	bool open(json container)
	{
		// Checked before anything is stored: exactly max_json_depth containers may be open at
		// once, and the next one is refused.
		if (frames_.size() >= static_cast<size_t>(max_json_depth))
			return refuse("values nested deeper than " +
				      std::to_string(max_json_depth) + " levels");
		json *value = slot(std::move(container));
		frames_.push_back({value, {}});
		return true;
	}

	bool close()
	{
		frames_.pop_back();
		return true;
	}

	std::vector<frame> frames_;
};

/* Line and column (both from 1) of the byte the parser read last. */
std::string line_and_column(const std::string &text, size_t position)
{
	// position counts bytes read, so the last byte is at position - 1. For "{\n x" and position 4,
	// at is 3, the line is 2 and, with the newline at 1, the column is 2.
	size_t at = std::min(position ? position - 1 : 0, text.size());
	size_t line = 1 + static_cast<size_t>(std::count(text.begin(), text.begin() + at, '\n'));
	size_t newline = at ? text.rfind('\n', at - 1) : std::string::npos;
	size_t column = newline == std::string::npos ? at + 1 : at - newline;
	return std::to_string(line) + ":" + std::to_string(column);
}

// Works on the parsed tree, so quotes or braces in a variable's value cannot change the document's
// structure, and the result stays a string. Object keys are left as written.
void substitute_all(json &value, const std::string &path)
{
	if (value.is_string()) {
		value = substitute_variables(value.get<std::string>(), path);
	} else if (value.is_array()) {
		for (size_t i = 0; i < value.size(); i++)
			substitute_all(value[i], path + "[" + std::to_string(i) + "]");
	} else if (value.is_object()) {
		for (auto it = value.begin(); it != value.end(); ++it)
			substitute_all(it.value(), (path.empty() ? "" : path + ".") + it.key());
	}
}

/* Optimal string alignment distance: a swap of two neighbours is one edit. */
size_t edit_distance(const std::string &a, const std::string &b)
{
	// d[i][j] is the cost of turning the first i characters of a into the first j of b. "prot" to
	// "port" costs 1 through the swap below, where two replacements would cost 2.
	std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
	for (size_t i = 0; i <= a.size(); i++)
		d[i][0] = i;
	for (size_t j = 0; j <= b.size(); j++)
		d[0][j] = j;
	for (size_t i = 1; i <= a.size(); i++)
		for (size_t j = 1; j <= b.size(); j++) {
			size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
			d[i][j] = std::min(
				{d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
			if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
				d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
		}
	return d[a.size()][b.size()];
}

bool variable_name(const std::string &name)
{
	// The cast matters: the character functions are undefined for negative char values.
	if (name.empty() || std::isdigit(static_cast<unsigned char>(name[0])))
		return false;
	return std::all_of(name.begin(), name.end(), [](char c) {
		return c == '_' || std::isalnum(static_cast<unsigned char>(c));
	});
}

} // namespace

// Scans once from left to right and never rescans what it inserted, so a "${...}" inside a
// variable's value stays as text.
std::string substitute_variables(const std::string &text, const std::string &where)
{
	std::string out;
	for (size_t at = 0; at < text.size();) {
		size_t dollar = text.find('$', at);
		if (dollar == std::string::npos || dollar + 1 >= text.size()) {
			out += text.substr(at);
			break;
		}
		out += text.substr(at, dollar - at);
		// Tested before the brace, so "$${X}" yields the literal "${X}".
		if (text[dollar + 1] == '$') { /* $$: one $ */
			out += '$';
			at = dollar + 2;
			continue;
		}
		if (text[dollar + 1] != '{') { /* a lone $ is itself */
			out += '$';
			at = dollar + 1;
			continue;
		}
		// The first '}' ends the expression, so a default or message cannot contain one.
		size_t close = text.find('}', dollar + 2);
		if (close == std::string::npos)
			throw config_error(where + ": '${' without its '}'");
		std::string inside = text.substr(dollar + 2, close - dollar - 2);
		size_t mark = inside.find(':');
		std::string name = inside.substr(0, mark);
		if (!variable_name(name))
			throw config_error(where + ": '${" + inside +
					   "}' names no variable (letters, digits and _)");
		const char *value = std::getenv(name.c_str());
		// The plain form accepts a variable that is set but empty; the two forms below treat empty
		// like unset.
		if (mark == std::string::npos) {
			if (!value)
				throw config_error(where + ": the variable " + name +
						   " is not set (give ${" + name +
						   ":-default} for a default)");
			out += value;
		} else if (inside.compare(mark, 2, ":-") == 0) {
			// For "${PORT:-80}" the mark is 4, so the default starts at 6 and is "80".
			out += value && *value ? value : inside.substr(mark + 2);
		} else if (inside.compare(mark, 2, ":?") == 0) {
			if (!value || !*value)
				throw config_error(where + ": " + name + ": " +
						   (mark + 2 < inside.size()
							    ? inside.substr(mark + 2)
							    : std::string("not set")));
			out += value;
		} else {
			throw config_error(
				where + ": '${" + inside +
				"}': expects ${VAR}, ${VAR:-default} or ${VAR:?message}");
		}
		at = close + 1;
	}
	return out;
}

config_document parse_config_document(const std::string &text, const std::string &path)
{
	/* the parser takes a NUL for the end of the text: what follows would go unread */
	size_t nul = text.find('\0');
	if (nul != std::string::npos)
		throw config_error(path + ":" + line_and_column(text, nul + 1) +
				   ": a NUL byte, which no JSON text holds");
	document_builder builder;
	bool parsed = json::sax_parse(text, &builder);
	if (!parsed) {
		if (!builder.refusal.empty())
			throw config_error("configuration file '" + path + "': " + builder.refusal);
		throw config_error(path + ":" + line_and_column(text, builder.syntax_position_) +
				   ": " + builder.reason_);
	}
	config_document document{path, std::move(builder.root)};
	// The walk knows only the path within the document, so the file's name is added here.
	try {
		substitute_all(document.root, "");
	} catch (const config_error &e) {
		throw config_error("configuration file '" + path + "': " + e.what());
	}
	return document;
}

config_document read_config_document(const std::string &path)
{
	std::string named = "configuration file '" + path + "'";
	// O_NONBLOCK keeps the open from waiting on a FIFO without a writer; the type check below then
	// refuses it. The checks use fstat on the descriptor, so they concern the very file that is
	// read.
	owned_fd file(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
	if (!file)
		throw config_error("cannot read " + named + ": " + std::strerror(errno));
	struct stat st;
	if (fstat(file.get(), &st) != 0)
		throw config_error("cannot read " + named + ": " + std::strerror(errno));
	if (S_ISDIR(st.st_mode))
		throw config_error(named + " is a directory");
	if (!S_ISREG(st.st_mode))
		throw config_error(named + " is not a regular file");
	std::string limit = "larger than " + std::to_string(max_config_file_bytes >> 20) + " MiB";
	if (static_cast<unsigned long long>(st.st_size) > max_config_file_bytes)
		throw config_error(named + " is " + limit);
	std::string text;
	char chunk[65536];
	for (;;) { /* bounded also when the file grows while it is read */
		ssize_t n = read(file.get(), chunk, sizeof(chunk));
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0)
			throw config_error("cannot read " + named + ": " + std::strerror(errno));
		if (n == 0)
			break;
		text.append(chunk, static_cast<size_t>(n));
		if (text.size() > max_config_file_bytes)
			throw config_error(named + " is " + limit);
	}
	return parse_config_document(text, path);
}

// Returns the nearest candidate, the earlier one on a tie, or an empty string when none is near
// enough.
std::string closest_key(const std::string &key, const std::vector<std::string> &candidates)
{
	std::string best;
	size_t best_distance = 3; /* more edits than 2 is another word */
	for (const std::string &candidate : candidates) {
		// Comparing with the candidate's beginning as well lets a shortened key match: "metrics"
		// is at distance 0 from "metrics_file".
		size_t distance = std::min(edit_distance(key, candidate),
					   edit_distance(key, candidate.substr(0, key.size())));
		// Short keys get less tolerance: 2 or 3 characters allow no edit, 4 or 5 allow one, 6 or
		// more allow two.
		if (distance < best_distance && distance < std::max<size_t>(key.size() / 2, 1)) {
			best = candidate;
			best_distance = distance;
		}
	}
	return best;
}

} // namespace ds_host
