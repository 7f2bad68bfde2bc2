/* --exec from the host's loop: a command's exit status and signal, one that
 * never reads holding up no other output, killed at its time-out, and the
 * host's stop ending a command's whole group. */
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host/common/signals.h"
#include "host/outputs/output.h"
#include "tests/support/fixtures.h"
#include "tests/support/output_loop.h"

namespace {

using namespace ds_host;

class ExecOutput : public ::testing::Test {
protected:
	/* SIGCHLD wakes the loop through the child-exit pipe, and a command
	 * that closes its input gives EPIPE, not a signal, as in the host */
	void SetUp() override { install_signal_handlers(); }

	static std::unique_ptr<output> make(const std::string &command, long timeout_s = 0)
	{
		const output_kind *kind = find_output_by_flag("--exec");
		EXPECT_NE(kind, nullptr);
		setting_values settings;
		settings.exec.timeout_s = timeout_s;
		return kind->make(command, {settings, "test"});
	}

	/* Whether a process runs (a zombie no more does). */
	static bool running(pid_t pid)
	{
		std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
		std::string text((std::istreambuf_iterator<char>(stat)), {});
		size_t paren = text.rfind(')');
		return paren != std::string::npos && text.compare(paren + 2, 1, "Z") != 0;
	}

	/* The process IDs a command wrote to path, once it has. */
	static std::vector<pid_t> wait_for_pids(const std::string &path)
	{
		for (int i = 0; i < 12000 && !file_exists(path); i++)
			std::this_thread::sleep_for(std::chrono::milliseconds(10));
		std::vector<pid_t> pids;
		std::ifstream in(path);
		for (pid_t pid; in >> pid;)
			pids.push_back(pid);
		return pids;
	}

	static void expect_ended(const std::vector<pid_t> &pids)
	{
		for (pid_t pid : pids) {
			for (int i = 0; i < 12000 && running(pid); i++)
				std::this_thread::sleep_for(std::chrono::milliseconds(10));
			EXPECT_FALSE(running(pid)) << "process " << pid << " of the group";
		}
	}
};

/* What a command's end makes of the delivery, for a small batch and for
 * one larger than a pipe holds (so that it is still being fed). */
TEST_F(ExecOutput, ExitStatusesAndSignals)
{
	const std::string small = "[1]\n";
	const std::string large = "[" + std::string(1 << 20, '1') + "]\n";
	struct {
		const char *command;
		const std::string &batch;
		int status;
		const char *error;
	} cases[] = {
		{"[ \"$(cat)\" = '[1]' ] && [ \"$DS_BATCH_KEY\" = k1 ]", small, 0, ""},
		{"cat > /dev/null", large, 0, ""},
		{"exit 3", small, 3, "command exited with status 3"},
		{"exit 3", large, 3, "command exited with status 3"},
		{"cat > /dev/null; exit 4", large, 4, "command exited with status 4"},
		/* the rest of the batch is the command's business */
		{"head -c 10 > /dev/null", large, 0, ""},
		{"kill -9 $$", large, 137, "command killed by signal 9 (Killed)"},
		{"exec /nonexistent/command", small, 127, "command exited with status 127"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.command);
		std::unique_ptr<output> out = make(c.command);
		delivery_result result = deliver_now(*out, c.batch, "k1");
		EXPECT_EQ(result.plugin_status(), c.status);
		EXPECT_EQ(result.text(), c.error);
	}
}

/* A command that never reads its batch and never ends holds up no other
 * output of the loop; the host's stop ends it with its whole group, a
 * child of its own included. */
TEST_F(ExecOutput, ACommandThatNeverReadsHoldsUpNoOther)
{
	temp_dir dir;
	std::string pids = dir.file("pids"), delivered = dir.file("delivered");
	std::unique_ptr<output> stuck = make("sleep 100000 & echo $$ $! > " + pids + ".new; mv " +
						     pids + ".new " + pids + "; wait",
					     120); /* not reached */
	std::unique_ptr<output> working = make("cat >> " + delivered);
	output_loop loop({stuck.get(), working.get()});
	loop.begin(0, "[" + std::string(1 << 20, '1') + "]\n"); /* more than a pipe holds */
	for (int batch = 0; batch < 3; batch++) {
		loop.begin(1, "[" + std::to_string(batch) + "]\n");
		ASSERT_TRUE(loop.until_ended(1));
		EXPECT_EQ(loop.result(1).plugin_status(), 0) << loop.result(1).text();
	}
	std::ifstream in(delivered);
	std::string text((std::istreambuf_iterator<char>(in)), {});
	EXPECT_EQ(text, "[0]\n[1]\n[2]\n");
	EXPECT_FALSE(loop.ended(0)) << loop.result(0).text();
	std::vector<pid_t> group = wait_for_pids(pids);
	ASSERT_EQ(group.size(), 2u);
	stuck->abandon();
	delivery_result result;
	ASSERT_TRUE(stuck->take_result(&result));
	EXPECT_EQ(result.text(), "stopped by a signal during delivery");
	expect_ended(group);
}

/* At its time-out a command that never reads nor ends is killed with its
 * group, and the delivery fails with what the log says of it. */
TEST_F(ExecOutput, ACommandThatNeverReadsNorEndsIsKilledAtItsTimeOut)
{
	temp_dir dir;
	std::string pids = dir.file("pids");
	std::unique_ptr<output> out = make("sleep 100000 & echo $$ $! > " + pids + ".new; mv " +
						   pids + ".new " + pids + "; wait",
					   1);
	delivery_result result = deliver_now(*out, "[" + std::string(1 << 20, '1') + "]\n", "k");
	EXPECT_EQ(result.plugin_status(), 1);
	EXPECT_EQ(result.text(), "command still running after 1 s (--exec-timeout): killed");
	if (file_exists(pids)) /* unless the time-out came before the command wrote them */
		expect_ended(wait_for_pids(pids));
}

} // namespace
