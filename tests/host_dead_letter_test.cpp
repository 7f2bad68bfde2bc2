/* The dead-letter file survives what a crash or a full file system leaves:
 * each record on a line of its own, a failed append leaving nothing of
 * itself, and lines that are no record counted as torn, never a crash. */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "host/outputs/dead_letter.h"
#include "tests/support/fixtures.h"

namespace {

using namespace ds_host;

void write_text(const std::string &path, const std::string &text)
{
	std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

/* A record as the host writes it, with its newline. */
std::string record_of(const temp_dir &dir, const std::string &instance)
{
	std::string scratch = dir.file("scratch.jsonl");
	unlink(scratch.c_str());
	EXPECT_EQ(set_aside(scratch, instance, "k", "refused", "[{\"id\":1}]\n"), "");
	return read_text(scratch);
}

/* What a crash or another writer left at the end (or in the middle) of the
 * file: counted, and the next record appended on a line of its own with
 * nothing of the file cut. */
TEST(DeadLetter, WhatACrashLeftIsCountedAndKept)
{
	temp_dir dir;
	const std::string mine = record_of(dir, "test"), other = record_of(dir, "other");
	const std::string whole = mine.substr(0, mine.size() - 1);
	struct {
		const char *what;
		std::string content;
		set_aside_tally before; /* for "test" */
		const char *joint;      /* what the append puts before its record */
	} cases[] = {
		{"a torn last line", mine + mine.substr(0, 40), {1, 1}, "\n"},
		{"a short line (shorter than the time member)", "{\"ti\n" + mine, {1, 1}, ""},
		{"a short last line without its newline", mine + "{", {1, 1}, "\n"},
		{"an empty line", "\n" + mine, {1, 1}, ""},
		{"a whole record without its newline", mine + whole, {2, 0}, "\n"},
		{"a line of JSON that is no record", "[1]\n" + mine, {1, 1}, ""},
		{"another instance's record", other + mine, {1, 0}, ""},
		{"an empty file", "", {0, 0}, ""},
	};
	int n = 0;
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		std::string path = dir.file("aside" + std::to_string(n++) + ".jsonl");
		write_text(path, c.content);
		set_aside_tally before = count_set_aside(path, "test");
		EXPECT_EQ(before.batches, c.before.batches);
		EXPECT_EQ(before.torn, c.before.torn);
		ASSERT_EQ(set_aside(path, "test", "k", "refused", "[{\"id\":1}]\n"), "");
		std::string after = read_text(path);
		ASSERT_EQ(after.substr(0, c.content.size()), c.content) << "nothing cut";
		std::string appended = after.substr(c.content.size());
		EXPECT_EQ(appended.substr(0, std::string(c.joint).size()), c.joint);
		EXPECT_EQ(appended.substr(std::string(c.joint).size()).substr(30), mine.substr(30))
			<< "the record whole, after its time";
		set_aside_tally now = count_set_aside(path, "test");
		EXPECT_EQ(now.batches, c.before.batches + 1);
		EXPECT_EQ(now.torn, c.before.torn) << "the record the torn line was ended for";
	}
	EXPECT_EQ(describe_set_aside({2, 1}, "/x"), "2 refused batches in '/x', 1 torn line");
	EXPECT_EQ(describe_set_aside({1, 0}, "/x"), "1 refused batch in '/x'");
	EXPECT_EQ(describe_set_aside({0, 3}, "/x"), "0 refused batches in '/x', 3 torn lines");
	EXPECT_EQ(count_set_aside(dir.file("none.jsonl"), "test").batches, 0);
}

/* Sending again: each record read back with its batch exactly as it was
 * set aside (members in their order, numbers as written), and taken out
 * alone, whatever else the file holds, also through a link to it. */
TEST(DeadLetter, RecordsReadBackAsSetAsideAndTakenOutAlone)
{
	temp_dir dir;
	const std::string batch = "[{\"z\":1.50,\"a\":\"\\u00e9\",\"id\":7},{\"id\":8}]\n";
	std::string scratch = dir.file("scratch.jsonl");
	ASSERT_EQ(set_aside(scratch, "test", "key-1", "refused \"bad\"", batch), "");
	ASSERT_EQ(set_aside(scratch, "other", "key-o", "r", "{\"id\":9}\n"), "");
	ASSERT_EQ(set_aside(scratch, "test", "key-2", "r", "{\"id\":10}\n"), "");
	std::string made = read_text(scratch);
	std::string first = made.substr(0, made.find('\n') + 1);
	std::string rest = made.substr(first.size());
	const std::string torn_middle = "{\"time\":\"2027\n", torn_end = "{\"time\":\"20";
	const std::string content = first + torn_middle + rest + torn_end;
	struct {
		const char *what;
		bool through_a_link;
	} cases[] = {{"the file", false}, {"a link to it", true}};
	int n = 0;
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		std::string real = dir.file("aside" + std::to_string(n) + ".jsonl");
		std::string path = real;
		write_text(real, content);
		chmod(real.c_str(), 0640);
		if (c.through_a_link) {
			path = dir.file("link" + std::to_string(n) + ".jsonl");
			ASSERT_EQ(symlink(real.c_str(), path.c_str()), 0);
		}
		n++;
		std::vector<set_aside_record> records;
		std::string error;
		ASSERT_TRUE(read_set_aside(path, "test", &records, &error)) << error;
		ASSERT_EQ(records.size(), 2u);
		EXPECT_EQ(records[0].batch, batch);
		EXPECT_EQ(records[0].key, "key-1");
		EXPECT_EQ(records[0].reason, "refused \"bad\"");
		EXPECT_EQ(records[0].rows, 2u);
		EXPECT_EQ(records[0].line + "\n", first);
		EXPECT_EQ(records[1].batch, "{\"id\":10}\n");
		EXPECT_EQ(records[1].rows, 1u);

		ASSERT_EQ(remove_set_aside(path, records[0].line), "");
		EXPECT_EQ(read_text(real), torn_middle + rest + torn_end)
			<< "the others' records and the torn lines as they were";
		struct stat st;
		ASSERT_EQ(stat(real.c_str(), &st), 0);
		EXPECT_EQ(st.st_mode & 07777, 0640u) << "the file's mode kept";
		struct stat link;
		ASSERT_EQ(lstat(path.c_str(), &link), 0);
		EXPECT_EQ(S_ISLNK(link.st_mode), c.through_a_link) << "a link stays a link";
		EXPECT_EQ(remove_set_aside(path, records[0].line), "") << "taken out already";
		EXPECT_EQ(read_text(real), torn_middle + rest + torn_end);
		ASSERT_EQ(remove_set_aside(path, records[1].line), "");
		ASSERT_TRUE(read_set_aside(path, "test", &records, &error)) << error;
		EXPECT_TRUE(records.empty());
		EXPECT_EQ(count_set_aside(path, "other").batches, 1);
	}
	std::vector<set_aside_record> none;
	std::string error;
	EXPECT_TRUE(read_set_aside(dir.file("missing.jsonl"), "test", &none, &error));
	EXPECT_EQ(remove_set_aside(dir.file("missing.jsonl"), "x"), "");
}

/* A file system that fills up during the append: what was written of the
 * record is cut again, so that the retry starts on a clean line. Needs
 * root to mount a small tmpfs. */
TEST(DeadLetter, AFailedAppendOnAFullFileSystemIsCutBack)
{
	temp_dir dir;
	small_tmpfs tmpfs(dir.file("tmpfs"));
	if (!tmpfs.mounted())
		GTEST_SKIP() << "cannot mount a tmpfs here (" << tmpfs.error() << "); needs root";
	std::string path = tmpfs.file("aside.jsonl");
	ASSERT_EQ(set_aside(path, "test", "k1", "refused", "[1]\n"), "");
	const std::string before = read_text(path);
	tmpfs.fill();
	/* room for a part of the record only */
	std::string filler = tmpfs.file("filler");
	struct stat st;
	ASSERT_EQ(stat(filler.c_str(), &st), 0);
	ASSERT_EQ(truncate(filler.c_str(), st.st_size - 8192), 0);
	const std::string large = "[\"" + std::string(32768, 'x') + "\"]\n";
	EXPECT_EQ(set_aside(path, "test", "k2", "refused", large),
		  "cannot write '" + path + "': No space left on device");
	EXPECT_EQ(read_text(path), before) << "nothing of the failed record left";

	ASSERT_EQ(unlink(filler.c_str()), 0);
	ASSERT_EQ(set_aside(path, "test", "k2", "refused", large), "");
	set_aside_tally tally = count_set_aside(path, "test");
	EXPECT_EQ(tally.batches, 2);
	EXPECT_EQ(tally.torn, 0);
	EXPECT_EQ(read_text(path).substr(0, before.size()), before);
}

} // namespace
