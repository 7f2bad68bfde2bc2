/*
 * Keeps the values given for flag rows and translates rows into configuration keys and --help
 * lines. A raw value enters through take_value(), which checks a number's range, then lets the
 * row's own function store it or stores it itself. Values stay text in a map keyed by the row's
 * name and are converted when read, so the getters rely on the check made on the way in.
 */
#include "host/settings/flags.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>

namespace ds_host {

namespace {

// Returned by reference for rows without a value, so they must outlive every caller's use.
const std::string none;
const std::vector<std::string> no_values;

constexpr size_t help_column = 22;

} // namespace

void setting_values::set(const flag &f, const std::string &value)
{
	// Replaces all earlier values of the row, where add() below keeps them.
	values_[f.name] = {f.name, f.where, {value}};
}

void setting_values::add(const flag &f, const std::string &value)
{
	entry &e = values_[f.name];
	e.name = f.name;
	e.where = f.where;
	e.values.push_back(value);
}

void setting_values::clear(const flag &f) { values_.erase(f.name); }

bool setting_values::has(const flag &f) const { return values_.count(f.name) > 0; }

const std::string &setting_values::text(const flag &f) const
{
	auto it = values_.find(f.name);
	// With several values the last one given counts.
	return it == values_.end() || it->second.values.empty() ? none : it->second.values.back();
}

long setting_values::number(const flag &f) const
{
	// A row without a value reads as 0, even when 0 is outside its range.
	return std::strtol(text(f).c_str(), nullptr, 10);
}

const std::vector<std::string> &setting_values::list(const flag &f) const
{
	auto it = values_.find(f.name);
	return it == values_.end() ? no_values : it->second.values;
}

setting_values setting_values::only(unsigned where) const
{
	setting_values out;
	// One shared bit is enough for a row to be taken.
	for (const auto &[name, e] : values_)
		if (e.where & where)
			out.values_[name] = e;
	return out;
}

void setting_values::rewrite(
	unsigned where,
	const std::function<std::string(const char *, unsigned, const std::string &)> &change)
{
	for (auto &[name, e] : values_)
		if (e.where & where)
			for (std::string &value : e.values)
				value = change(e.name, e.where, value);
}

std::string setting_values::signature() const
{
	std::string out;
	// The map is sorted by name, so the order in which rows were given does not change the result.
	// The NUL before each value keeps "ab" apart from "a" and "b".
	for (const auto &[name, e] : values_) {
		out += name;
		for (const std::string &value : e.values)
			out += '\0' + value;
		out += '\n';
	}
	return out;
}

std::string flag_number(const flag &f, const std::string &text, long *number)
{
	char *end = nullptr;
	// strtol sets errno on overflow but does not clear it, so an old error would refuse a good
	// number.
	errno = 0;
	long value = std::strtol(text.c_str(), &end, 10);
	/* blanks neither before nor after: strtol would take those before */
	if (errno || text.empty() || std::isspace(static_cast<unsigned char>(text[0])) || *end ||
	    value < f.low || value > f.high)
		return std::string(f.name) + " expects " + f.unit + " (" + std::to_string(f.low) +
		       ".." + std::to_string(f.high) + "), got '" + text + "'";
	*number = value;
	return {};
}

std::string take_value(setting_values &values, const flag &f, const std::string &value)
{
	if (f.kind == flag_kind::number) {
		long number = 0;
		std::string refused = flag_number(f, value, &number);
		if (!refused.empty())
			return refused;
	}
	// A row with its own function leaves the storing to it; nothing is stored below.
	if (f.take)
		return f.take(values, f, value);
	if (f.kind == flag_kind::list)
		values.add(f, value);
	else
		values.set(f, f.kind == flag_kind::on_off ? "true" : value);
	return {};
}

std::string file_key_of(const flag &f)
{
	// Skips the two leading dashes, which each name must have: "--connect-timeout" becomes
	// "connect_timeout".
	std::string key = f.name + 2;
	std::replace(key.begin(), key.end(), '-', '_');
	return f.kind == flag_kind::list ? key + "s" : key;
}

std::string flag_help(const flag &f)
{
	std::string head = std::string("  ") + f.name + (f.value_name ? " " : "") +
			   (f.value_name ? f.value_name : "");
	std::string text = f.help;
	// Only the first "{default}" is replaced; 9 is its length.
	size_t mark = text.find("{default}");
	if (mark != std::string::npos)
		text.replace(mark, 9, f.default_value ? f.default_value : "");
	std::string indent(help_column, ' ');
	std::string out;
	// "  --failover-return S" is 21 characters wide with gap 0, so one blank brings its text to
	// column 22.
	if (f.gap > 0)
		out = head + std::string(static_cast<size_t>(f.gap), ' ');
	else if (head.size() < help_column)
		out = head + std::string(help_column - head.size(), ' ');
	else
		out = head + "\n" + indent;
	// The first line follows the head; later ones get the indent.
	for (size_t at = 0; at < text.size();) {
		size_t newline = text.find('\n', at);
		out += (at ? indent : "") +
		       text.substr(at, newline == std::string::npos ? std::string::npos
								    : newline - at) +
		       "\n";
		at = newline == std::string::npos ? text.size() : newline + 1;
	}
	return out;
}

} // namespace ds_host
