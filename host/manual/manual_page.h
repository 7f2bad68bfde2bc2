// ds-host(1): the manual page, written from --help so that the two never
// disagree.
#pragma once

#include <string>

#include "host/settings/flags.h"

namespace ds_host {

// A flag's lines of --help for the page: its name and value, a tab, its text.
std::string manual_flag(const flag &f);

// The page in man(7) markup, from the text of --help written with manual_flag.
std::string manual_page(const std::string &usage, const std::string &version);

} // namespace ds_host
