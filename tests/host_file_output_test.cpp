/* The file output's note and cut after a crash: only the host's own
 * unconfirmed bytes are cut. */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "host/outputs/output.h"
#include "tests/support/fixtures.h"

namespace {

using namespace ds_host;

std::string read_text(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	std::stringstream text;
	text << in.rdbuf();
	return text.str();
}

void append_text(const std::string &path, const std::string &text)
{
	std::ofstream(path, std::ios::binary | std::ios::app) << text;
}

/* A crash leaves part of a batch that was never confirmed, and a note of
 * where the host's append began: the next delivery cuts those bytes and
 * only those. Bytes that are not the host's are never cut. */
TEST(FileOutput, NoteCutsOnlyTheHostsOwnUnconfirmedBytes)
{
	struct stat st {};
	struct {
		const char *what;
		std::function<void(const std::string &path, const std::string &note)> crash;
		std::string expected; /* after "a\n", the crash, and a delivery of "b\n" */
	} cases[] = {
		{"a torn append of the host's",
		 [&](const std::string &path, const std::string &note) {
			 stat(path.c_str(), &st);
			 std::ofstream(note) << "pending " << st.st_size << " " << st.st_dev << " "
					     << st.st_ino << "\n";
			 append_text(path, "{\"torn");
		 },
		 "a\nb\n"},
		{"bytes of another writer, no newline",
		 [](const std::string &path, const std::string &) { append_text(path, "foreign"); },
		 "a\nforeign\nb\n"},
		{"a note about another file of that name",
		 [&](const std::string &path, const std::string &note) {
			 stat(path.c_str(), &st);
			 std::ofstream(note) << "pending " << st.st_size << " " << st.st_dev << " "
					     << st.st_ino + 1 << "\n";
			 append_text(path, "kept");
		 },
		 "a\nkept\nb\n"},
		{"a note that is no note",
		 [](const std::string &path, const std::string &note) {
			 std::ofstream(note) << "pending x\n";
			 append_text(path, "kept\n");
		 },
		 "a\nkept\nb\n"},
		{"no crash", [](const std::string &, const std::string &) {}, "a\nb\n"},
	};
	const output_kind *file_kind = find_output_by_flag("--output-file");
	ASSERT_NE(file_kind, nullptr);
	temp_dir dir;
	int n = 0;
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		std::string name = "out" + std::to_string(n++) + ".jsonl";
		std::string path = dir.path() + "/" + name;
		std::string note = dir.path() + "/." + name + ".ds-host";
		setting_values settings;
		std::unique_ptr<output> out = file_kind->make(path, {settings, "test"});
		ASSERT_EQ(deliver_now(*out, "a\n", "").status, 0);
		EXPECT_NE(access(note.c_str(), F_OK), 0)
			<< "the note goes once the batch is synced";
		c.crash(path, note);
		std::unique_ptr<output> after = file_kind->make(path, {settings, "test"});
		delivery_result result = deliver_now(*after, "b\n", "");
		ASSERT_EQ(result.status, 0) << result.error;
		EXPECT_EQ(read_text(path), c.expected);
		EXPECT_NE(access(note.c_str(), F_OK), 0);
	}
}

} // namespace
