#include "link/socket_locks.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace fwu::test {
namespace {

class SocketLocksTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               ("fwu-locks-" + std::to_string(getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::filesystem::path dir_;
};

// A socket is held by one reservation at a time, which names its holder,
// and is free again the moment that reservation goes.
TEST_F(SocketLocksTest, OneHolderAtATime) {
    const SocketLocks locks(dir_.string());
    EXPECT_EQ(locks.holder("1-1"), std::nullopt);
    {
        Reserve first = locks.reserve("1-1");
        ASSERT_EQ(first.outcome, Reserve::reserved) << first.error.text();
        EXPECT_TRUE(first.reservation.held());
        EXPECT_EQ(locks.holder("1-1"), getpid());

        const Reserve second = locks.reserve("1-1");
        EXPECT_EQ(second.outcome, Reserve::taken);
        EXPECT_FALSE(second.reservation.held());
        EXPECT_EQ(second.holder, getpid());

        EXPECT_EQ(locks.reserve("1-1.2").outcome, Reserve::reserved);  // another socket
    }
    EXPECT_EQ(locks.holder("1-1"), std::nullopt);
    EXPECT_EQ(locks.reserve("1-1").outcome, Reserve::reserved);
    EXPECT_TRUE(std::filesystem::is_regular_file(dir_ / "firmware_updater-1-1.lock"));
}

// No place for reservations, or a name that would lead out of it: the
// caller hears why and may go on without.
TEST_F(SocketLocksTest, UnavailableWithTheReason) {
    const Reserve missing = SocketLocks((dir_ / "none").string()).reserve("1-1");
    EXPECT_EQ(missing.outcome, Reserve::unavailable);
    EXPECT_EQ(missing.error.text(),
              "cannot use " + (dir_ / "none").string() +
                  "/firmware_updater-1-1.lock: " + "no such file or directory");

    const SocketLocks locks(dir_.string());
    for (const char* name : {"../1-1", "1-1/../../x", "", ".1-1"}) {
        const Reserve odd = locks.reserve(name);
        EXPECT_EQ(odd.outcome, Reserve::unavailable) << name;
        EXPECT_EQ(locks.holder(name), std::nullopt) << name;
    }
    EXPECT_TRUE(std::filesystem::is_empty(dir_));
}

// A link planted under the lock file's name is never followed: neither to a
// file that is there (which would be opened and locked in its place) nor to
// one that is not (which would be made).
TEST_F(SocketLocksTest, APlantedLinkIsNotFollowed) {
    for (const bool target_there : {true, false}) {
        SCOPED_TRACE(target_there ? "to a file" : "to nothing");
        const auto target = dir_ / "target";
        const auto lock = dir_ / "firmware_updater-1-1.lock";
        std::filesystem::remove(target);
        std::filesystem::remove(lock);
        if (target_there) {
            std::ofstream(target).put('x');
        }
        std::filesystem::create_symlink(target, lock);
        const Reserve planted = SocketLocks(dir_.string()).reserve("1-1");
        EXPECT_EQ(planted.outcome, Reserve::unavailable);
        EXPECT_EQ(std::filesystem::exists(target), target_there);
    }
}

}  // namespace
}  // namespace fwu::test
