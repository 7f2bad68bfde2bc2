/* What the shared object exports and needs, read from its dynamic section. */
#include <ctype.h>
#include <gtest/gtest.h>
#include <stdio.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Returns what the command writes to standard output. The exit status is dropped, and a failed
// popen gives the same empty string as a silent command, so a test for something absent must also
// check that there was output.
std::string run(const std::string &command)
{
	std::string out;
	FILE *pipe = popen(command.c_str(), "r");
	if (!pipe)
		return out;
	char line[512];
	// A line longer than the buffer arrives in several pieces, which join up again in the string.
	while (fgets(line, sizeof(line), pipe))
		out += line;
	pclose(pipe);
	return out;
}

/* the plug-in's interface: every name it exports */
const std::set<std::string> interface_names = {
	"init_wifiscan",
	"wifi_attr",
	"prepare_query",
	"filters_to_query",
	"ds_prepare_query_ext",
	"ds_bind_query_ext",
	"ds_build_query",
	"ds_count_rows",
	"ds_open_db",
	"ds_get_db_id",
	"ds_init_id_cache",
	"ds_read_id_cache",
	"ds_write_id_cache",
	"ds_update_id_cache",
	"ds_init_sent_id_table",
	"ds_update_sent_id_table",
	"ds_get_sent_id_table",
	"ds_blobmsg_add_formatted_date",
	"ds_blobmsg_add_date",
	"ds_blobmsg_add_iso_8601_date",
};

TEST(Exports, ExactlyThePluginsInterface)
{
	std::string table = run(WIFISCAN_NM " -D --defined-only '" WIFISCAN_PLUGIN_PATH "'");
	ASSERT_FALSE(table.empty());
	std::set<std::string> defined;
	// The whole line has to match, so "1a2b T wifi_attr" yields wifi_attr.
	std::regex line("^[0-9a-fA-F]+ ([A-Za-z]) (\\S+)$");
	std::smatch m;
	std::istringstream lines(table);
	for (std::string text; std::getline(lines, text);)
		if (std::regex_match(text, m, line))
			defined.insert(m[2]);
	// Set equality fails both ways: on an export missing from the list and on one too many.
	EXPECT_EQ(defined, interface_names);
	/* the version script lists the same names */
	std::ifstream map(WIFISCAN_EXPORTS_MAP);
	// The extra parentheses keep this from being parsed as a function declaration. A map that
	// can't be opened leaves the text empty, and every name below then fails.
	std::string map_text((std::istreambuf_iterator<char>(map)),
			     std::istreambuf_iterator<char>());
	for (const std::string &name : interface_names)
		EXPECT_NE(map_text.find(name + ";"), std::string::npos) << name;
}

TEST(Exports, HostFunctionsStayUndefined)
{
	std::string undefined = run(WIFISCAN_NM " -D --undefined-only '" WIFISCAN_PLUGIN_PATH "'");
	// The blank and the newline make the match exact: without the newline, "_log" would also be
	// found in "_log_with_count".
	for (const char *name : {"ds_register_plugin", "ds_plugin_set_data", "ds_debug_blob",
				 "_log", "_log_with_count"})
		EXPECT_NE(undefined.find(std::string(" ") + name + "\n"), std::string::npos)
			<< name;
}

/* Names in an nm table of the given kinds (e.g. "U"), without symbol versions. */
std::set<std::string> symbols(const std::string &table, const std::string &kinds)
{
	std::set<std::string> names;
	// The first class admits blanks because an undefined symbol has no address: "    U memcpy@X"
	// yields memcpy.
	std::regex line("^[0-9a-fA-F ]+ ([A-Za-z]) ([^@\\s]+)(@\\S*)?$");
	std::smatch m;
	std::istringstream lines(table);
	for (std::string text; std::getline(lines, text);)
		if (std::regex_match(text, m, line) && kinds.find(m[1].str()) != std::string::npos)
			names.insert(m[2]);
	return names;
}

std::vector<std::string> needed_libraries(const std::string &path)
{
	std::vector<std::string> names;
	std::regex line(".*\\(NEEDED\\).*\\[(.+)\\]");
	std::smatch m;
	std::istringstream lines(run(WIFISCAN_READELF " -d '" + path + "'"));
	for (std::string text; std::getline(lines, text);)
		if (std::regex_match(text, m, line))
			names.push_back(m[1]);
	return names;
}

std::string soname(const std::string &path)
{
	std::regex line(".*\\(SONAME\\).*\\[(.+)\\]");
	std::smatch m;
	std::istringstream lines(run(WIFISCAN_READELF " -d '" + path + "'"));
	for (std::string text; std::getline(lines, text);)
		if (std::regex_match(text, m, line))
			return m[1];
	// Without a SONAME the file name stands in. If there is no slash, npos + 1 wraps to 0 and the
	// whole path is returned.
	return path.substr(path.rfind('/') + 1);
}

/* The file behind a NEEDED name: one of the libraries the build linked, else
 * what the compiler finds for the target (the C library, sanitizer runtimes). */
std::string library_file(const std::string &name)
{
	// Compared by SONAME, since that is what a NEEDED entry records, whatever the file is called.
	for (const char *linked : {WIFISCAN_LINKED_LIBRARIES})
		if (soname(linked) == name)
			return linked;
	// The compiler echoes the bare name when it finds no such file, which becomes the empty string
	// here. The newline must go first or the comparison would never match.
	std::string found = run(WIFISCAN_CC " -print-file-name=" + name);
	while (!found.empty() && isspace(static_cast<unsigned char>(found.back())))
		found.pop_back();
	return found == name ? std::string() : found;
}

/* The plug-in must load with the router's own libraries: every import has C
 * linkage, comes from a library the object names, or is one of the host's. */
TEST(Exports, ImportsResolveAgainstTheNeededLibraries)
{
	// Only "U" is asked for, so weak undefined symbols may stay unresolved.
	std::set<std::string> undefined =
		symbols(run(WIFISCAN_NM " -D --undefined-only '" WIFISCAN_PLUGIN_PATH "'"), "U");
	ASSERT_FALSE(undefined.empty());
	for (const std::string &name : undefined)
		EXPECT_NE(name.rfind("_Z", 0), 0u) << "C++-mangled import " << name;

	std::vector<std::string> needed = needed_libraries(WIFISCAN_PLUGIN_PATH);
	for (const char *lib : {"libubox.so", "libnorv_logger.so", "libsqlite3.so.0"})
		EXPECT_NE(std::find(needed.begin(), needed.end(), lib), needed.end()) << lib;

	// _log and _log_with_count are not seeded here, so a needed library has to define them.
	std::set<std::string> provided = {"ds_register_plugin", "ds_plugin_set_data",
					  "ds_debug_blob"};
	for (const std::string &name : needed) {
		std::string file = library_file(name);
		ASSERT_FALSE(file.empty()) << "no file found for " << name;
		// Besides code and data these kinds take in weak definitions (V, W), indirect functions
		// (i) and unique globals (u); a C library may export functions such as memcpy as "i".
		std::set<std::string> defined =
			symbols(run(WIFISCAN_NM " -D --defined-only '" + file + "'"), "TDBRVWiu");
		ASSERT_FALSE(defined.empty()) << file;
		provided.insert(defined.begin(), defined.end());
	}
	for (const std::string &name : undefined)
		EXPECT_TRUE(provided.count(name)) << name << " is defined by no NEEDED library";
}

TEST(Exports, NoCxxRuntime)
{
	std::string dynamic = run(WIFISCAN_READELF " -d '" WIFISCAN_PLUGIN_PATH "'");
	// Guards the next check, which empty output would pass.
	ASSERT_NE(dynamic.find("NEEDED"), std::string::npos);
	EXPECT_EQ(dynamic.find("libstdc++"), std::string::npos) << dynamic;
	for (const char *lib : {"libsqlite3", "libubox.so", "libnorv_logger.so"})
		EXPECT_NE(dynamic.find(lib), std::string::npos) << lib;
}

TEST(Exports, HardenedProgramHeaders)
{
	std::string headers = run(WIFISCAN_READELF " -lW '" WIFISCAN_PLUGIN_PATH "'");
	// Skips the five address and size columns and captures the flags before the alignment, "RW"
	// for example. It relies on -W keeping each header on one line.
	std::regex stack("GNU_STACK( +\\S+){5} +([RWE ]+?) +0x");
	std::smatch m;
	ASSERT_TRUE(std::regex_search(headers, m, stack)) << headers;
	EXPECT_EQ(m[2].str().find('E'), std::string::npos) << "executable stack: " << m[0];
	EXPECT_NE(headers.find("GNU_RELRO"), std::string::npos) << headers;
	std::string dynamic = run(WIFISCAN_READELF " -d '" WIFISCAN_PLUGIN_PATH "'");
	EXPECT_EQ(dynamic.find("TEXTREL"), std::string::npos) << dynamic;
	// Binding at load lets the whole offset table become read-only after relocation. This check
	// also fails on empty output, which the TEXTREL check would pass.
	EXPECT_NE(dynamic.find("NOW"), std::string::npos) << "not bound at load: " << dynamic;
}

} // namespace
