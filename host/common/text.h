// Texts that ds-host's messages are made of, and the errors that carry them.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>

namespace ds_host {

// Control characters of a text escaped (\n, \xNN), so that a message that
// quotes a user's text stays one line and cannot forge others.
std::string one_line(const std::string &text);

// "1 batch", "2 batches": a count and its noun in the number it takes.
std::string counted(size_t count, const char *one, const char *many);

// A bad command line: its text is the message, on one line.
struct usage_error : std::runtime_error {
	explicit usage_error(const std::string &what) : std::runtime_error(one_line(what)) {}
};

// A configuration that cannot be used; the text names instance and option.
struct config_error : std::runtime_error {
	explicit config_error(const std::string &what) : std::runtime_error(one_line(what)) {}
};

} // namespace ds_host
