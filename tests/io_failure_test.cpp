/* The ID cache file on a full file system: a failed write is never taken for
 * a stored position, and a restart resumes from the older one. */
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "tests/support/fixtures.h"
#include "tests/support/plugin_host.h"

namespace {

class CacheOnFullDisk : public ::testing::Test {
protected:
	void SetUp() override
	{
		cache_dir();
		host().clear();
		db = dir.file("scan.db");
		make_scan_db(db, "000001ff-1111-2222-3333-444444444444");
		add_scan_rows(db, 1, 9);
		name = unique_name("full");
		link = cache_path_of(name);
	}
	void TearDown() override { unlink(link.c_str()); }
	void point_to(const std::string &target)
	{
		unlink(link.c_str());
		ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0) << strerror(errno);
	}
	std::unique_ptr<plugin_instance> start()
	{
		auto instance = std::make_unique<plugin_instance>(name);
		instance->set_db(db);
		instance->set_segments(3);
		EXPECT_EQ(instance->init(), 0);
		return instance;
	}
	temp_dir dir;
	std::string db, name, link;
};

TEST_F(CacheOnFullDisk, FailedUpdateKeepsTheOlderIdAndRestartRepeats)
{
	std::string file = dir.file("cache");
	point_to(file);
	{
		auto instance = start();
		ASSERT_EQ(instance->routine(), 2);
		instance->status(0);
		EXPECT_EQ(read_file(file), concat(be64(511), be64(3)));
		ASSERT_EQ(instance->routine(), 2);
		EXPECT_EQ(last_batch_row_ids(), (std::vector<int64_t>{4, 5, 6}));
		point_to("/dev/full");
		host().clear();
		instance->status(0);
		EXPECT_EQ(host().texts_at(4),
			  std::vector<std::string>{"Failed to write last sent id to file " + link +
						   "\n"});
		point_to(file);
		EXPECT_EQ(read_file(file), concat(be64(511), be64(3))) << "the older ID stays";
		instance->deinit();
	}
	auto restarted = start();
	host().clear();
	ASSERT_EQ(restarted->routine(), 2);
	EXPECT_EQ(last_batch_row_ids(), (std::vector<int64_t>{4, 5, 6}))
		<< "duplicates, never a gap";
}

/* A real file system that fills up: needs root to mount a small tmpfs. */
TEST_F(CacheOnFullDisk, CreationOnAFullTmpfsFailsAndRecovers)
{
	small_tmpfs tmpfs(dir.file("tmpfs"));
	if (!tmpfs.mounted())
		GTEST_SKIP() << "cannot mount a tmpfs here (" << tmpfs.error() << "); needs root";
	tmpfs.fill();
	std::string filler = tmpfs.file("filler");
	point_to(tmpfs.file("cache"));
	auto instance = start();
	EXPECT_EQ(instance->routine(), 1);
	std::vector<std::string> failures = host().texts_at(4);
	ASSERT_GE(failures.size(), 2u);
	EXPECT_EQ(failures.back(), "Failed to initialize cache file\n");
	EXPECT_EQ(instance->state().db, nullptr);
	EXPECT_TRUE(host().batches.empty());
	EXPECT_FALSE(file_exists(tmpfs.file("cache"))) << "no empty file left to refuse later";
	struct stat link_status;
	EXPECT_EQ(lstat(link.c_str(), &link_status), 0) << "the link to it stays";

	unlink(filler.c_str());
	host().clear();
	EXPECT_EQ(instance->routine(), 2);
	EXPECT_EQ(last_batch_row_ids(), (std::vector<int64_t>{1, 2, 3}));
	instance->status(0);
	EXPECT_EQ(read_file(tmpfs.file("cache")), concat(be64(511), be64(3)));
	instance->deinit();
}

} // namespace
