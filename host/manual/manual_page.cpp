/*
 * Turns the text of --help into roff for a manual page. manual_flag writes a flag's help with a
 * tab between its head and its text; the finished text, passed to manual_page, is split into lines
 * that one usage_page walks with a single cursor. The synopsis must be taken first, since the
 * description continues from where it stopped. Each line's indent, its tab and the last heading
 * seen decide its markup. Environment, files and related pages come from the tables here, not from
 * the help.
 */
#include "host/manual/manual_page.h"

#include <algorithm>
#include <cctype>
#include <vector>

namespace ds_host {
namespace {

// --help's column of a flag's text
constexpr size_t help_column = 22;

// A newline at the very end adds no empty line, while one in the middle does: "a\n\nb\n" gives
// "a", "" and "b". The page's parser relies on those empty strings as paragraph ends.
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

// A line of blanks alone counts as indented by its whole length, so the result is a valid index
// into the line's terminator at worst.
size_t indent_of(const std::string &line)
{
	size_t n = line.find_first_not_of(' ');
	return n == std::string::npos ? line.size() : n;
}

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

// Cuts at the first parenthesis or colon, so "Examples (as root):" becomes "EXAMPLES", the form
// that heading() compares with.
std::string section_title(const std::string &line)
{
	std::string title = line.substr(0, line.find_first_of("(:"));
	title = trimmed(title);
	for (char &c : title)
		c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
	return title;
}

} // namespace

std::string manual_flag(const flag &f)
{
	std::string text = f.help ? f.help : "";
	size_t mark = text.find("{default}");
	if (mark != std::string::npos)
		text.replace(mark, 9, f.default_value ? f.default_value : "");
	// Continuation lines get the indent that entry() later measures. The search resumes after the
	// newline just handled, so each is indented once.
	for (size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 1))
		text.insert(at + 1, std::string(help_column, ' '));
	return std::string("  ") + f.name + (f.value_name ? std::string(" ") + f.value_name : "") +
	       "\t" + text + "\n";
}

namespace {

// The page's own entries, beside what --help says, as roff: a term and its
// text.
struct manual_entry {
	const char *term;
	const char *text;
};

const char name_line[] = "ds-host \\- runs an input plug-in's instances and delivers their "
			 "batches";

const manual_entry environment[] = {
	{"\\fBDS_MQTT_PASSWORD\\fR",
	 "the MQTT password, where no \\fB\\-\\-mqtt\\-password\\-file\\fR names one"},
	{"\\fBNORV_LOG_LEVEL\\fR",
	 "the logging library's lowest level logged, 0 (debug) to 4 (error); "
	 "\\fB\\-\\-log\\-level\\fR sets it"},
	{"\\fBJOURNAL_STREAM\\fR",
	 "set by the service manager: standard error that is the journal's gets no time stamps"},
	{"\\fBhttp_proxy\\fR, \\fBhttps_proxy\\fR, \\fBno_proxy\\fR",
	 "the proxy of \\fB\\-\\-http\\fR, as libcurl takes it"},
};

const manual_entry files[] = {
	{"\\fI/var/run/ds/\\fR",
	 "the plug-in's ID cache files, one per instance, and the host's lock beside each"},
	{"\\fI/etc/ds\\-host/config.json\\fR", "the configuration that the service unit runs"},
};

const char see_also[] = "\\fBwifiscan\\-sim\\fR(1), \\fBsystemctl\\fR(1)";

template <size_t n>
std::string section(const char *title, const manual_entry (&entries)[n])
{
	std::string text = std::string(".SH ") + title + "\n";
	// Terms and texts go in as they stand: they already hold roff escapes, and escaped() would
	// turn their backslashes into printed ones.
	for (const manual_entry &e : entries)
		text += std::string(".TP\n") + e.term + "\n" + e.text + "\n";
	return text;
}

// --help's lines made into the page's synopsis and description, one line
// (or one entry of lines) at a time.
class usage_page {
public:
	explicit usage_page(const std::string &usage) : lines_(lines_of(usage)) {}

	std::string synopsis()
	{
		std::string text;
		// Stops on the first blank line without passing it; description() starts there.
		for (; at_ < lines_.size() && !lines_[at_].empty(); at_++) {
			std::string line = lines_[at_];
			if (line.compare(0, 7, "usage: ") == 0)
				line = line.substr(7);
			text += escaped(trimmed(line)) + "\n";
		}
		return text;
	}

	std::string description()
	{
		// entry() and example() move the cursor too: entry() leaves it on its last line, example()
		// on the blank line after its block, and this increment steps past either. The empty test
		// comes first because back() needs a character.
		for (; at_ < lines_.size(); at_++) {
			const std::string &line = lines_[at_];
			size_t indent = indent_of(line);
			size_t tab = line.find('\t');
			if (line.empty())
				in_section_text_ = false;
			else if (indent == 0 && line.back() == ':')
				heading(line);
			else if (examples_)
				example();
			else if (indent == 2 && (tab != std::string::npos || entries_))
				entry(line, tab);
			else
				prose(line);
		}
		return page_;
	}

private:
	void heading(const std::string &line)
	{
		std::string title = section_title(line);
		page_ += ".SH " + title + "\n";
		// A parenthesis in the heading becomes the section's first sentence: "Examples (as root):"
		// puts "As root." under EXAMPLES.
		size_t open = line.find('('), close = line.rfind(')');
		if (open != std::string::npos && close != std::string::npos && close > open) {
			std::string aside = line.substr(open + 1, close - open - 1);
			aside[0] = static_cast<char>(
				std::toupper(static_cast<unsigned char>(aside[0])));
			page_ += escaped(aside) + ".\n";
		}
		examples_ = title == "EXAMPLES";
		/* entries of a word and its text, as the exit statuses */
		entries_ = title == "EXIT STATUS" || title == "COMMANDS" || title == "SIGNALS";
		in_section_text_ = false;
	}

	/* the lines of an example as they are laid out, up to a blank line */
	void example()
	{
		page_ += ".PP\n.nf\n";
		// Each line loses the two columns of indent that the help gives it; the rest of its
		// spacing stays, as filling is off.
		for (; at_ < lines_.size() && !lines_[at_].empty(); at_++)
			page_ += escaped(lines_[at_].substr(2)) + "\n";
		page_ += ".fi\n";
		examples_ = false;
	}

	/* a flag (or an exit status) and its text, then the lines below */
	void entry(const std::string &line, size_t tab)
	{
		// Without a tab, the head ends at the first double blank: in "  0   done" that is found at
		// 3, so one character is taken, "0", and the text starts from column 3. With no double
		// blank, the whole line is head and the text is empty.
		std::string head = trimmed(line.substr(
			2, tab == std::string::npos ? line.find("  ", 2) - 2 : tab - 2));
		std::string text = trimmed(line.substr(
			tab != std::string::npos ? tab + 1
						 : std::min(line.size(), 2 + head.size())));
		page_ += ".TP\n" + (entries_ ? "\\fB" + escaped(head) + "\\fR" : flag_head(head)) +
			 "\n";
		if (!text.empty())
			page_ += escaped(text) + "\n";
		bool laid_out = false; /* an example, kept as laid out */
		// Looks one line ahead and consumes it only if it belongs to this entry, so the next flag,
		// at indent 2, or a blank line is left to description().
		while (at_ + 1 < lines_.size() && indent_of(lines_[at_ + 1]) > 2 &&
		       !lines_[at_ + 1].empty()) {
			const std::string &more = lines_[++at_];
			size_t depth = indent_of(more);
			// Text deeper than the help column keeps its extra indent: at depth 26, four blanks
			// follow the \& that holds them in place.
			bool example = depth > help_column || more[depth] == '{';
			if (example)
				page_ += ".br\n\\&" + std::string(depth - help_column, ' ') +
					 escaped(trimmed(more)) + "\n";
			else
				page_ += (laid_out ? ".br\n" : "") + escaped(trimmed(more)) + "\n";
			// Remembered so that ordinary text after an example starts with a break instead of
			// being filled into the example's last line.
			laid_out = example;
		}
	}

	void prose(const std::string &line)
	{
		// Only a paragraph's first line gets the request; roff joins the following ones to it.
		if (!in_section_text_)
			page_ += ".PP\n";
		page_ += escaped(trimmed(line)) + "\n";
		in_section_text_ = true;
	}

	std::vector<std::string> lines_;
	// Index of the line being read, shared by synopsis(), description() and the helpers that
	// consume several lines.
	size_t at_ = 0;
	std::string page_;
	bool in_section_text_ = false; /* prose since the last heading or blank line */
	bool examples_ = false, entries_ = false;
};

} // namespace

std::string manual_page(const std::string &usage, const std::string &version)
{
	usage_page from(usage);
	std::string page = ".TH DS-HOST 1 \"\" \"ds-host " + escaped(version) +
			   "\" \"User Commands\"\n"
			   ".SH NAME\n" +
			   name_line + "\n.SH SYNOPSIS\n.nf\n";
	page += from.synopsis();
	page += ".fi\n.SH DESCRIPTION\n";
	page += from.description();
	page += section("ENVIRONMENT", environment);
	page += section("FILES", files);
	page += std::string(".SH SEE ALSO\n") + see_also + "\n";
	return page;
}

} // namespace ds_host
