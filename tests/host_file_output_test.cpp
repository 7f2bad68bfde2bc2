/* The file output's note and cut after a crash: only the host's own
 * unconfirmed bytes are cut. A FIFO put in place of the output file, of its
 * note or of the dead-letter file never holds the host. */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <string>

#include "host/outputs/dead_letter.h"
#include "host/outputs/output.h"
#include "tests/support/fixtures.h"
#include "tests/support/output_loop.h"

namespace {

using namespace ds_host;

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
		ASSERT_EQ(deliver_now(*out, "a\n", "").plugin_status(), 0);
		EXPECT_NE(access(note.c_str(), F_OK), 0)
			<< "the note goes once the batch is synced";
		c.crash(path, note);
		std::unique_ptr<output> after = file_kind->make(path, {settings, "test"});
		delivery_result result = deliver_now(*after, "b\n", "");
		ASSERT_EQ(result.plugin_status(), 0) << result.text();
		EXPECT_EQ(read_text(path), c.expected);
		EXPECT_NE(access(note.c_str(), F_OK), 0);
	}
}

/* What call returns; it must not wait for a process at the other end of
 * the FIFO at fifo. If it still runs after a generous time, the FIFO is
 * opened at both ends to let it go, and the test fails. */
template <typename call_type>
auto without_waiting_on(const std::string &fifo, call_type call) -> decltype(call())
{
	auto running = std::async(std::launch::async, call);
	if (running.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
		ADD_FAILURE() << "waited for a process at the other end of " << fifo;
		while (running.wait_for(std::chrono::milliseconds(100)) !=
		       std::future_status::ready)
			close(open(fifo.c_str(), O_RDWR | O_NONBLOCK));
	}
	return running.get();
}

/* The read end of a FIFO, open before any writer comes. */
int open_reader(const std::string &fifo) { return open(fifo.c_str(), O_RDONLY | O_NONBLOCK); }

std::string read_available(int fd)
{
	std::string text;
	char chunk[65536];
	for (ssize_t n; (n = read(fd, chunk, sizeof(chunk))) > 0;)
		text.append(chunk, static_cast<size_t>(n));
	return text;
}

class FileOutputOnAFifo : public ::testing::Test {
protected:
	void SetUp() override
	{
		signal(SIGPIPE, SIG_IGN); /* as in the host: a reader that left is EPIPE */
		path = dir.file("out.jsonl");
		setting_values settings;
		out = find_output_by_flag("--output-file")->make(path, {settings, "test"});
		/* a regular file first, then a FIFO in its place */
		ASSERT_EQ(deliver_now(*out, "[0]\n", "").plugin_status(), 0);
		ASSERT_EQ(out->claim(), "");
		ASSERT_EQ(unlink(path.c_str()), 0);
		ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
	}
	temp_dir dir;
	std::string path;
	std::unique_ptr<output> out;
	const std::string large = "[" + std::string(1 << 20, '1') + "]\n";
};

TEST_F(FileOutputOnAFifo, WithoutAReaderTheDeliveryFails)
{
	delivery_result result =
		without_waiting_on(path, [&] { return deliver_now(*out, "[1]\n", ""); });
	EXPECT_EQ(result.plugin_status(), 1);
	EXPECT_EQ(result.text(), "no process reads the pipe " + path);
	EXPECT_EQ(without_waiting_on(path, [&] { return out->claim(); }), "");
}

/* Written as the reader takes it, from the loop; delivered once all is read. */
TEST_F(FileOutputOnAFifo, AReaderThatReadsAll)
{
	for (const std::string &batch : {std::string("[1]\n"), large}) {
		SCOPED_TRACE(batch.size());
		int reader = open_reader(path);
		ASSERT_GE(reader, 0);
		output_loop loop({out.get()});
		loop.begin(0, batch);
		std::string received;
		ASSERT_TRUE(loop.until_ended(0, [&] { received += read_available(reader); }));
		received += read_available(reader);
		close(reader);
		EXPECT_EQ(loop.result(0).plugin_status(), 0) << loop.result(0).text();
		EXPECT_EQ(received, batch);
	}
}

/* A reader that leaves before it read all fails the delivery: while the
 * batch is still being written (more than the pipe holds), or after. */
TEST_F(FileOutputOnAFifo, AReaderThatLeaves)
{
	struct {
		const std::string &batch;
		std::string error;
	} cases[] = {
		{"[1]\n", "the reader of " + path + " left before it read the batch"},
		{large, "cannot write a batch to " + path + ": Broken pipe"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.batch.size());
		int reader = open_reader(path);
		ASSERT_GE(reader, 0);
		output_loop loop({out.get()});
		loop.begin(0, c.batch);
		loop.turn(std::chrono::milliseconds(0));
		EXPECT_FALSE(loop.ended(0)) << "a batch nobody read yet";
		close(reader);
		ASSERT_TRUE(loop.until_ended(0));
		EXPECT_EQ(loop.result(0).plugin_status(), 1);
		EXPECT_EQ(loop.result(0).text(), c.error);
	}
}

/* The host stops while the reader reads nothing. */
TEST_F(FileOutputOnAFifo, AbandonedWhileTheReaderReadsNothing)
{
	int reader = open_reader(path);
	ASSERT_GE(reader, 0);
	out->begin(large, "");
	delivery_result result;
	EXPECT_FALSE(out->take_result(&result));
	out->abandon();
	ASSERT_TRUE(out->take_result(&result));
	EXPECT_EQ(result.text(), "stopped by a signal during delivery");
	close(reader);
}

/* A FIFO where the note goes: no note, the batch appended all the same. */
TEST(FileOutput, AFifoInPlaceOfTheNote)
{
	temp_dir dir;
	std::string path = dir.file("out.jsonl"), note = dir.file(".out.jsonl.ds-host");
	setting_values settings;
	std::unique_ptr<output> out =
		find_output_by_flag("--output-file")->make(path, {settings, "test"});
	ASSERT_EQ(deliver_now(*out, "[0]\n", "").plugin_status(), 0);
	ASSERT_EQ(mkfifo(note.c_str(), 0644), 0);
	delivery_result result =
		without_waiting_on(note, [&] { return deliver_now(*out, "[1]\n", ""); });
	EXPECT_EQ(result.plugin_status(), 0) << result.text();
	EXPECT_EQ(read_text(path), "[0]\n[1]\n");
}

/* Only a regular file takes a refused batch: a FIFO in its place, read or
 * not, is refused at once, and nothing reaches its reader. */
TEST(DeadLetter, OnlyARegularFileTakesABatch)
{
	temp_dir dir;
	std::string fifo = dir.file("aside.fifo"), file = dir.file("aside.jsonl");
	ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
	const std::string refused = "'" + fifo + "' is not a regular file";
	auto aside = [&](const std::string &path) {
		return without_waiting_on(
			fifo, [&] { return set_aside(path, "test", "k", "refused", "[1]\n"); });
	};
	EXPECT_EQ(aside(fifo), refused) << "without a reader";
	int reader = open_reader(fifo);
	ASSERT_GE(reader, 0);
	EXPECT_EQ(aside(fifo), refused) << "with one";
	EXPECT_EQ(read_available(reader), "");
	close(reader);
	EXPECT_EQ(without_waiting_on(fifo, [&] { return count_set_aside(fifo, "test").batches; }),
		  0);
	EXPECT_EQ(aside(dir.path()), "cannot open '" + dir.path() + "': Is a directory");
	EXPECT_EQ(aside(file), "");
	EXPECT_EQ(count_set_aside(file, "test").batches, 1);
	EXPECT_EQ(count_set_aside(file, "other").batches, 0);
}

} // namespace
