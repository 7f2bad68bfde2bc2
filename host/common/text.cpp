/*
 * Builds the texts of messages. one_line leaves other bytes, backslashes and UTF-8 among them, as
 * they are, so a text passed through it twice does not change again.
 */
#include "host/common/text.h"

namespace ds_host {

std::string one_line(const std::string &text)
{
	static const char digits[] = "0123456789abcdef";
	std::string out;
	for (unsigned char c : text) {
		if (c == '\n') {
			out += "\\n";
		} else if (c < 0x20 || c == 0x7f) {
			out += "\\x";
			out += digits[c >> 4];
			out += digits[c & 15];
		} else {
			out += static_cast<char>(c);
		}
	}
	return out;
}

std::string counted(size_t count, const char *one, const char *many)
{
	return std::to_string(count) + " " + (count == 1 ? one : many);
}

} // namespace ds_host
