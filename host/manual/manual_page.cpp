/*
 * Turns the text of --help into a man page in one pass over its lines. manual_flag writes each
 * flag with a tab between name and text, and manual_page relies on that tab, on indentation and on
 * blank lines to tell headings, entries, examples and prose apart. One index moves through the
 * synopsis first and then the rest, and the inner loops advance it too, so each line is consumed
 * once. Text taken from the help goes through escaped before it reaches the page. A fixed tail of
 * sections closes it.
 */
#include "host/manual/manual_page.h"

#include <algorithm>
#include <cctype>
#include <vector>

namespace ds_host {
namespace {

// --help's column of a flag's text
constexpr size_t help_column = 22;

// A final newline adds no empty line: "a\n\nb\n" gives "a", "" and "b". The empty strings matter,
// as manual_page ends blocks at them.
std::vector<std::string> lines_of(const std::string &text)
{
	std::vector<std::string> lines;
	for (size_t at = 0; at < text.size();) {
		size_t newline = text.find('\n', at);
		if (newline == std::string::npos)
			newline = text.size();
		lines.push_back(text.substr(at, newline - at));
		at = newline + 1;
	}
	return lines;
}

// A line of blanks only counts as indented by its whole length, and an empty one by 0.
size_t indent_of(const std::string &line)
{
	size_t n = line.find_first_not_of(' ');
	return n == std::string::npos ? line.size() : n;
}

// Only spaces are cut, tabs stay.
std::string trimmed(const std::string &text)
{
	size_t first = text.find_first_not_of(' ');
	if (first == std::string::npos)
		return "";
	return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// Text as roff takes it: backslashes and hyphens escaped, no line taken
// for a request.
std::string escaped(const std::string &text)
{
	std::string out;
	for (char c : text) {
		if (c == '\\')
			out += "\\e";
		else if (c == '-')
			out += "\\-";
		else
			out += c;
	}
	// A leading period or apostrophe would make roff read the line as a request; \& prints nothing
	// and takes the first place instead.
	if (!out.empty() && (out[0] == '.' || out[0] == '\''))
		out.insert(0, "\\&");
	return out;
}

// "--interval MS" as bold flag, italic value; "'N: V'" stays whole.
std::string flag_head(const std::string &head)
{
	size_t blank = head.find(' ');
	if (blank == std::string::npos)
		return "\\fB" + escaped(head) + "\\fR";
	return "\\fB" + escaped(head.substr(0, blank)) + "\\fR \\fI" +
	       escaped(head.substr(blank + 1)) + "\\fR";
}

// The title ends at the first parenthesis or colon: "Signals (while running):" becomes "SIGNALS".
// manual_page compares these upper-case titles to choose a section's layout.
std::string section_title(const std::string &line)
{
	std::string title = line.substr(0, line.find_first_of("(:"));
	title = trimmed(title);
	// toupper is undefined for negative values, which a plain char may hold, hence the cast.
	for (char &c : title)
		c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
	return title;
}

} // namespace

std::string manual_flag(const flag &f)
{
	std::string text = f.help ? f.help : "";
	size_t mark = text.find("{default}");
	// 9 is the length of "{default}". Only the first mark is replaced, with nothing when the flag
	// has no default.
	if (mark != std::string::npos)
		text.replace(mark, 9, f.default_value ? f.default_value : "");
	// Each further line of the text is moved to column 22, where manual_page takes it as a
	// continuation. Spaces the text already had there make it deeper than 22, which marks an
	// example.
	for (size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 1))
		text.insert(at + 1, std::string(help_column, ' '));
	// The two leading spaces and the tab are the marks by which manual_page knows a flag's line.
	return std::string("  ") + f.name + (f.value_name ? std::string(" ") + f.value_name : "") +
	       "\t" + text + "\n";
}

std::string manual_page(const std::string &usage, const std::string &version)
{
	std::vector<std::string> lines = lines_of(usage);
	std::string page = ".TH DS-HOST 1 \"\" \"ds-host " + escaped(version) +
			   "\" \"User Commands\"\n"
			   ".SH NAME\n"
			   "ds-host \\- runs an input plug-in's instances and delivers their "
			   "batches\n"
			   ".SH SYNOPSIS\n.nf\n";
	size_t i = 0;
	// The synopsis runs to the first empty line; i is kept, so the next loop goes on from there.
	for (; i < lines.size() && !lines[i].empty(); i++) {
		std::string line = lines[i];
		if (line.compare(0, 7, "usage: ") == 0)
			line = line.substr(7);
		page += escaped(trimmed(line)) + "\n";
	}
	page += ".fi\n.SH DESCRIPTION\n";
	bool in_section_text = false; /* prose since the last heading or blank line */
	bool examples = false, exit_statuses = false;
	for (; i < lines.size(); i++) {
		const std::string &line = lines[i];
		size_t indent = indent_of(line);
		if (line.empty()) {
			in_section_text = false;
			continue;
		}
		if (indent == 0 && line.back() == ':') {
			page += ".SH " + section_title(line) + "\n";
			// A remark in the heading's parentheses becomes the section's first sentence: "(while
			// running)" is printed as "While running."
			size_t open = line.find('('), close = line.rfind(')');
			if (open != std::string::npos && close != std::string::npos &&
			    close > open) {
				std::string aside = line.substr(open + 1, close - open - 1);
				aside[0] = static_cast<char>(
					std::toupper(static_cast<unsigned char>(aside[0])));
				page += escaped(aside) + ".\n";
			}
			examples = section_title(line) == "EXAMPLES";
			/* entries of a word and its text, as the exit statuses */
			exit_statuses = section_title(line) == "EXIT STATUS" ||
					section_title(line) == "COMMANDS" ||
					section_title(line) == "SIGNALS";
			in_section_text = false;
			continue;
		}
		// Copied unfilled up to the next empty line, less the two columns of indentation. The
		// outer loop's i++ then steps over that empty line. Clearing examples limits this to the
		// first block under the heading.
		if (examples) {
			page += ".PP\n.nf\n";
			for (; i < lines.size() && !lines[i].empty(); i++)
				page += escaped(lines[i].substr(2)) + "\n";
			page += ".fi\n";
			examples = false;
			continue;
		}
		size_t tab = line.find('\t');
		// With a tab, the head is what stands between column 2 and the tab. Without one, two
		// blanks end it: in "  0  done" they are found at 3, so the head has 3 - 2 = 1 character,
		// "0". If there are none, the whole line is the head and the text is empty.
		if (indent == 2 && (tab != std::string::npos || exit_statuses)) {
			// a flag (or an exit status) and its text, then the lines below
			std::string head = trimmed(line.substr(
				2, tab == std::string::npos ? line.find("  ", 2) - 2 : tab - 2));
			std::string text = trimmed(line.substr(
				tab != std::string::npos ? tab + 1
							 : std::min(line.size(), 2 + head.size())));
			page += ".TP\n" +
				(exit_statuses ? "\\fB" + escaped(head) + "\\fR"
					       : flag_head(head)) +
				"\n";
			if (!text.empty())
				page += escaped(text) + "\n";
			bool laid_out = false; /* an example, kept as laid out */
			// Lines indented by more than 2 belong to this entry. The ++i consumes them here, so
			// the outer loop does not take them for prose.
			while (i + 1 < lines.size() && indent_of(lines[i + 1]) > 2 &&
			       !lines[i + 1].empty()) {
				const std::string &more = lines[++i];
				size_t depth = indent_of(more);
				// Deeper than column 22, or opening with a brace, means layout to keep: at depth
				// 24 the line gets a break and two spaces, with \& before them so that it does not
				// begin with a blank.
				bool example = depth > help_column || more[depth] == '{';
				if (example)
					page += ".br\n\\&" + std::string(depth - help_column, ' ') +
						escaped(trimmed(more)) + "\n";
				else
					page += (laid_out ? ".br\n" : "") + escaped(trimmed(more)) +
						"\n";
				// Ordinary text after an example needs a break of its own, or roff would join it
				// to the example's line.
				laid_out = example;
			}
			continue;
		}
		// Only the first line of a block opens a paragraph; the lines after it are filled into the
		// same one.
		if (!in_section_text)
			page += ".PP\n";
		page += escaped(trimmed(line)) + "\n";
		in_section_text = true;
	}
	page += ".SH ENVIRONMENT\n"
		".TP\n\\fBDS_MQTT_PASSWORD\\fR\n"
		"the MQTT password, where no \\fB\\-\\-mqtt\\-password\\-file\\fR names one\n"
		".TP\n\\fBNORV_LOG_LEVEL\\fR\n"
		"the logging library's lowest level logged, 0 (debug) to 4 (error); "
		"\\fB\\-\\-log\\-level\\fR sets it\n"
		".TP\n\\fBJOURNAL_STREAM\\fR\n"
		"set by the service manager: standard error that is the journal's gets no "
		"time stamps\n"
		".TP\n\\fBhttp_proxy\\fR, \\fBhttps_proxy\\fR, \\fBno_proxy\\fR\n"
		"the proxy of \\fB\\-\\-http\\fR, as libcurl takes it\n"
		".SH FILES\n"
		".TP\n\\fI/var/run/ds/\\fR\n"
		"the plug-in's ID cache files, one per instance, and the host's lock beside "
		"each\n"
		".TP\n\\fI/etc/ds\\-host/config.json\\fR\n"
		"the configuration that the service unit runs\n"
		".SH SEE ALSO\n"
		"\\fBwifiscan\\-sim\\fR(1), \\fBsystemctl\\fR(1)\n";
	return page;
}

} // namespace ds_host
