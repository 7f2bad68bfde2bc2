#include "host/settings/flags.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>

#include "host/settings/setting_values.h"

namespace ds_host {

namespace {

constexpr size_t help_column = 22;

} // namespace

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

std::string flag_choice(const flag &f, const std::string &word, int *place)
{
	const char *const *words = f.field.words;
	std::string expected;
	for (int n = 0; words[n]; n++) {
		if (word == words[n]) {
			*place = n;
			return {};
		}
		expected += std::string(n == 0 ? "" : words[n + 1] ? ", " : " or ") + words[n];
	}
	return std::string(f.name) + " expects " + expected + ", got '" + word + "'";
}

std::string take_value(setting_values &values, const flag &f, const std::string &value)
{
	if (f.take)
		return f.take(values, f, value);
	return f.field.store ? f.field.store(values, f, value) : std::string();
}

std::vector<std::string> value_texts(const setting_values &values, const flag &f)
{
	return f.field.texts ? f.field.texts(values, f) : std::vector<std::string>();
}

std::string file_key_of(const flag &f)
{
	std::string key = f.name + 2;
	std::replace(key.begin(), key.end(), '-', '_');
	return f.kind() == flag_kind::list ? key + "s" : key;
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
