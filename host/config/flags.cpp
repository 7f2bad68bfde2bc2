/*
 * Keeps output settings as lists of texts under their flag's name, checks numbers against a flag's
 * table row, and lays a row out for --help. take_setting checks a number but stores the text as
 * given, and number() converts it again on reading. A single-valued setting is a list of one, and
 * a flag with no entry reads as an empty text or an empty list.
 */
#include "host/config/flags.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>

#include "host/config/command_line.h"

namespace ds_host {

namespace {

// text() and list() return references, so a missing flag needs objects that outlive the call.
const std::string none;
const std::vector<std::string> no_values;

constexpr size_t help_column = 22;

} // namespace

void setting_values::set(const std::string &flag, const std::string &value)
{
	values_[flag] = {value};
}

void setting_values::add(const std::string &flag, const std::string &value)
{
	values_[flag].push_back(value);
}

void setting_values::clear(const std::string &flag) { values_.erase(flag); }

std::string setting_values::signature() const
{
	// The NUL before each value and the newline after each flag keep one value "ab" apart from the
	// two values "a" and "b".
	std::string out;
	for (const auto &[flag, values] : values_) {
		out += flag;
		for (const std::string &value : values)
			out += '\0' + value;
		out += '\n';
	}
	return out;
}

const std::string &setting_values::text(const std::string &flag) const
{
	auto it = values_.find(flag);
	// When a flag was added several times, the last value counts.
	return it == values_.end() || it->second.empty() ? none : it->second.back();
}

long setting_values::number(const std::string &flag) const
{
	return std::strtol(text(flag).c_str(), nullptr, 10);
}

const std::vector<std::string> &setting_values::list(const std::string &flag) const
{
	auto it = values_.find(flag);
	return it == values_.end() ? no_values : it->second;
}

long flag_number(const flag &f, const std::string &text)
{
	char *end = nullptr;
	// strtol reports overflow only through errno and never resets it, so an old error would refuse
	// a good number. A tail as in "12x" shows in *end.
	errno = 0;
	long value = std::strtol(text.c_str(), &end, 10);
	/* blanks neither before nor after: strtol would take those before */
	if (errno || text.empty() || std::isspace(static_cast<unsigned char>(text[0])) || *end ||
	    value < f.low || value > f.high)
		throw usage_error(std::string(f.name) + " expects " + f.unit + " (" +
				  std::to_string(f.low) + ".." + std::to_string(f.high) +
				  "), got '" + text + "'");
	return value;
}

void take_setting(options &o, const flag &f, const std::string &value)
{
	if (f.low <= f.high)
		flag_number(f, value);
	o.outputs.set(f.name, value);
}

void take_list_setting(options &o, const flag &f, const std::string &value)
{
	o.outputs.add(f.name, value);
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
	if (f.gap > 0)
		out = head + std::string(static_cast<size_t>(f.gap), ' ');
	else if (head.size() < help_column)
		out = head + std::string(help_column - head.size(), ' ');
	else
		out = head + "\n" + indent;
	// The first line continues after the head, so only later lines get the indent.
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
