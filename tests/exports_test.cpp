/* What the shared object exports and needs, read from its dynamic section. */
#include <gtest/gtest.h>
#include <stdio.h>

#include <fstream>
#include <regex>
#include <set>
#include <string>

namespace {

std::string run(const std::string &command)
{
	std::string out;
	FILE *pipe = popen(command.c_str(), "r");
	if (!pipe)
		return out;
	char line[512];
	while (fgets(line, sizeof(line), pipe))
		out += line;
	pclose(pipe);
	return out;
}

const std::set<std::string> specified_exports = {
	"init_wifiscan", "wifi_attr",
	"prepare_query", "filters_to_query",
	"ds_prepare_query_ext", "ds_bind_query_ext", "ds_build_query", "ds_count_rows",
	"ds_open_db", "ds_get_db_id",
	"ds_init_id_cache", "ds_read_id_cache", "ds_write_id_cache", "ds_update_id_cache",
	"ds_init_sent_id_table", "ds_update_sent_id_table", "ds_get_sent_id_table",
	"ds_blobmsg_add_formatted_date", "ds_blobmsg_add_date", "ds_blobmsg_add_iso_8601_date",
};

TEST(Exports, ExactlyTheSpecifiedNames)
{
	std::string table = run(WIFISCAN_NM " -D --defined-only '" WIFISCAN_PLUGIN_PATH "'");
	ASSERT_FALSE(table.empty());
	std::set<std::string> defined;
	std::regex line("^[0-9a-fA-F]+ ([A-Za-z]) (\\S+)$");
	std::smatch m;
	std::istringstream lines(table);
	for (std::string text; std::getline(lines, text);)
		if (std::regex_match(text, m, line))
			defined.insert(m[2]);
	EXPECT_EQ(defined, specified_exports);
	/* the version script lists the same names */
	std::ifstream map(WIFISCAN_EXPORTS_MAP);
	std::string map_text((std::istreambuf_iterator<char>(map)), std::istreambuf_iterator<char>());
	for (const std::string &name : specified_exports)
		EXPECT_NE(map_text.find(name + ";"), std::string::npos) << name;
}

TEST(Exports, HostFunctionsStayUndefined)
{
	std::string undefined = run(WIFISCAN_NM " -D --undefined-only '" WIFISCAN_PLUGIN_PATH "'");
	for (const char *name : {"ds_register_plugin", "ds_plugin_set_data", "ds_debug_blob",
				 "_log", "_log_with_count"})
		EXPECT_NE(undefined.find(std::string(" ") + name + "\n"), std::string::npos) << name;
}

TEST(Exports, NoCxxRuntime)
{
	std::string dynamic = run(WIFISCAN_READELF " -d '" WIFISCAN_PLUGIN_PATH "'");
	ASSERT_NE(dynamic.find("NEEDED"), std::string::npos);
	EXPECT_EQ(dynamic.find("libstdc++"), std::string::npos) << dynamic;
	for (const char *lib : {"libsqlite3", "libubox.so", "libnorv_logger.so"})
		EXPECT_NE(dynamic.find(lib), std::string::npos) << lib;
}

} // namespace
