#include "link/socket_locks.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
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

// A reservation asked for in a child process, as a run of another user, or
// of a user whose umask keeps others out, or in a pid namespace of its own
// would ask. `returned` is false when it had not returned within the limit
// (the child is then killed).
struct Asked {
    bool returned = false;
    Reserve::Outcome outcome = Reserve::unavailable;
    std::optional<int> holder;
    bool held = false;  // SocketLocks::held(), asked just before
    std::string error;
};

enum class Asker {
    root,
    nobody,            // uid and gid 65534, umask 077
    in_pid_namespace,  // root in a new pid namespace, with a /proc of its own
    // root with a /proc of its processes alone, no /proc/locks (a service
    // with ProcSubset=pid)
    proc_subset_pid,
};

constexpr auto ask_limit = std::chrono::seconds(5);

// The reservation the child asked for goes when it ends.
Asked ask_in_child(const SocketLocks& locks, const std::string& usb_path, Asker asker) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe2: " << std::strerror(errno);
        return {};
    }
    const pid_t pid = fork();
    if (pid == 0) {
        close(ends[0]);
        bool ready = true;
        if (asker == Asker::nobody) {
            umask(077);
            ready = setgroups(0, nullptr) == 0 && setgid(65534) == 0 && setuid(65534) == 0;
        }
        if (asker == Asker::in_pid_namespace) {
            ready = unshare(CLONE_NEWPID | CLONE_NEWNS) == 0;
            if (ready) {
                // The next child is the namespace's first process; it sees
                // only its namespace's pids, in /proc/locks too.
                const pid_t inner = fork();
                if (inner > 0) {
                    int status = 0;
                    waitpid(inner, &status, 0);
                    _exit(0);
                }
                ready =
                    inner == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                    mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) == 0;
            }
        }
        if (asker == Asker::proc_subset_pid) {
            ready = unshare(CLONE_NEWNS) == 0 &&
                    mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                    mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC,
                          "subset=pid") == 0 &&
                    access("/proc/locks", F_OK) != 0;
        }
        std::string said = "cannot set the child up: " + std::string(std::strerror(errno));
        if (ready) {
            const bool held = locks.held(usb_path);
            const Reserve got = locks.reserve(usb_path);
            said = std::to_string(got.outcome) + " " + std::to_string(got.holder.value_or(-1)) +
                   " " + std::to_string(held) + " " + got.error.text();
        }
        (void)!write(ends[1], said.data(), said.size());
        _exit(0);
    }
    close(ends[1]);
    Asked asked;
    std::string said;
    const auto deadline = std::chrono::steady_clock::now() + ask_limit;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{ends[0], POLLIN, 0};
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            kill(pid, SIGKILL);
            break;
        }
        char buffer[512];
        const ssize_t n = read(ends[0], buffer, sizeof buffer);
        if (n <= 0) {
            asked.returned = true;
            break;
        }
        said.append(buffer, static_cast<std::size_t>(n));
    }
    close(ends[0]);
    waitpid(pid, nullptr, 0);
    if (!asked.returned) {
        return asked;
    }
    std::istringstream fields(said);
    int outcome = -1, holder = -1, held = 0;
    if (!(fields >> outcome >> holder >> held)) {
        asked.returned = false;
        ADD_FAILURE() << "the child said: " << said;
        return asked;
    }
    fields.get();
    std::getline(fields, asked.error, '\0');
    asked.outcome = static_cast<Reserve::Outcome>(outcome);
    asked.held = held != 0;
    if (holder > 0) {
        asked.holder = holder;
    }
    return asked;
}

std::set<std::string> names_in(const std::filesystem::path& dir) {
    std::set<std::string> names;
    if (std::filesystem::is_directory(dir)) {
        for (const auto& entry : std::filesystem::directory_iterator(dir)) {
            names.insert(entry.path().filename().string());
        }
    }
    return names;
}

// What may stand in a lock file's place, put there by any user of the
// machine, and what a run of another user makes of it.
struct Planted {
    const char* name;
    // Plants it in the lock directory `dir` (made like /run/lock), under
    // the lock file's name `lock`.
    std::function<void(const std::filesystem::path& dir, const std::filesystem::path& lock)> plant;
    Asker asker;
    Reserve::Outcome outcome;
    const char* why;  // after "cannot use <lock file>: "; "" when reserved
};

void PrintTo(const Planted& c, std::ostream* os) {
    *os << c.name;
}

class LockFilePlanted : public SocketLocksTest, public ::testing::WithParamInterface<Planted> {};

// Nothing but a regular file, reached without following a link, counts as a
// lock file: anything else refuses the run (never lets it go on unreserved,
// which could put two runs on one device), and a FIFO does not hold it up.
// Only a directory that is missing or cannot be written lets the run go on
// unreserved. Nothing is made or removed but a missing lock file, which
// every user's runs can then open.
TEST_P(LockFilePlanted, RefusedUnlessItIsARegularFile) {
    const Planted& c = GetParam();
    const auto dir = dir_ / "run-lock";
    std::filesystem::create_directory(dir);
    ASSERT_EQ(chmod(dir.c_str(), 01777), 0);
    const SocketLocks locks(dir.string());
    const std::filesystem::path lock = locks.lock_file("1-1");
    c.plant(dir, lock);
    const auto before = names_in(dir);

    const Asked asked = ask_in_child(locks, "1-1", c.asker);
    ASSERT_TRUE(asked.returned) << "no answer within " << ask_limit.count() << " s";
    EXPECT_EQ(asked.outcome, c.outcome) << asked.error;
    if (c.outcome == Reserve::reserved) {
        EXPECT_EQ(asked.error, "");
        struct stat st {};
        ASSERT_EQ(stat(lock.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0644u);
    } else {
        EXPECT_EQ(asked.error, "cannot use " + lock.string() + ": " + c.why);
        EXPECT_EQ(names_in(dir), before);
        EXPECT_EQ(locks.holder("1-1"), std::nullopt);
    }
}

const auto make_file = [](const std::filesystem::path& path, mode_t mode) {
    std::ofstream(path).put('x');
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
};

INSTANTIATE_TEST_SUITE_P(
    SocketLocks, LockFilePlanted,
    ::testing::Values(
        Planted{"a_FIFO", [](auto&, auto& lock) { ASSERT_EQ(mkfifo(lock.c_str(), 0666), 0); },
                Asker::nobody, Reserve::refused, "a FIFO, not a regular file"},
        // Neither opened and locked in its place, nor made.
        Planted{"a_link_to_a_file",
                [](auto& dir, auto& lock) {
                    make_file(dir / "target", 0666);
                    std::filesystem::create_symlink(dir / "target", lock);
                },
                Asker::root, Reserve::refused, "a symbolic link, not a regular file"},
        Planted{
            "a_link_to_nothing",
            [](auto& dir, auto& lock) { std::filesystem::create_symlink(dir / "target", lock); },
            Asker::root, Reserve::refused, "a symbolic link, not a regular file"},
        Planted{"a_directory", [](auto&, auto& lock) { std::filesystem::create_directory(lock); },
                Asker::nobody, Reserve::refused, "a directory, not a regular file"},
        Planted{"a_socket",
                [](auto&, auto& lock) {
                    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
                    sockaddr_un address{};
                    address.sun_family = AF_UNIX;
                    ASSERT_LT(lock.string().size(), sizeof address.sun_path);
                    std::strcpy(address.sun_path, lock.c_str());
                    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
                    close(fd);
                },
                Asker::nobody, Reserve::refused, "a socket, not a regular file"},
        Planted{"another_users_file_only_for_its_owner",
                [](auto&, auto& lock) { make_file(lock, 0600); }, Asker::nobody, Reserve::refused,
                "permission denied"},
        Planted{"another_users_file", [](auto&, auto& lock) { make_file(lock, 0644); },
                Asker::nobody, Reserve::reserved, ""},
        Planted{"none_made_under_umask_077", [](auto&, auto&) {}, Asker::nobody, Reserve::reserved,
                ""},
        Planted{"none_in_a_directory_not_writable",
                [](auto& dir, auto&) { ASSERT_EQ(chmod(dir.c_str(), 0755), 0); }, Asker::nobody,
                Reserve::unavailable, "permission denied"},
        Planted{"none_and_no_directory", [](auto& dir, auto&) { std::filesystem::remove(dir); },
                Asker::nobody, Reserve::unavailable, "no such file or directory"}),
    [](const auto& info) { return std::string(info.param.name); });

// A held socket is taken whether or not the system names its holder: here
// the holder's pid is out of the asker's sight, and /proc/locks shows the
// asker nothing of it.
TEST_F(SocketLocksTest, HeldOutOfSightIsStillTaken) {
    const SocketLocks locks(dir_.string());
    const Reserve held = locks.reserve("1-1");
    ASSERT_EQ(held.outcome, Reserve::reserved) << held.error.text();

    const Asked asked = ask_in_child(locks, "1-1", Asker::in_pid_namespace);
    ASSERT_TRUE(asked.returned);
    EXPECT_EQ(asked.outcome, Reserve::taken) << asked.error;
    EXPECT_EQ(asked.holder, std::nullopt);
}

// Held or free is known from the lock itself, where the system hides its
// table of locks: a held socket is held (its holder unnamed) and taken, a
// free one free and reserved. Here too a lock file that is no regular file
// is never held.
TEST_F(SocketLocksTest, HeldOrFreeIsKnownWithoutProcLocks) {
    const SocketLocks locks(dir_.string());
    const Reserve held = locks.reserve("1-1");
    ASSERT_EQ(held.outcome, Reserve::reserved) << held.error.text();
    EXPECT_TRUE(locks.held("1-1"));
    EXPECT_FALSE(locks.held("1-2"));
    ASSERT_EQ(mkfifo(locks.lock_file("1-3").c_str(), 0666), 0);
    EXPECT_FALSE(locks.held("1-3"));

    const Asked taken = ask_in_child(locks, "1-1", Asker::proc_subset_pid);
    ASSERT_TRUE(taken.returned);
    EXPECT_TRUE(taken.held);
    EXPECT_EQ(taken.outcome, Reserve::taken) << taken.error;
    EXPECT_EQ(taken.holder, std::nullopt);
    const Asked free = ask_in_child(locks, "1-2", Asker::proc_subset_pid);
    ASSERT_TRUE(free.returned);
    EXPECT_FALSE(free.held);
    EXPECT_EQ(free.outcome, Reserve::reserved) << free.error;
    EXPECT_FALSE(locks.held("1-2"));  // the child's reservation went with it
}

}  // namespace
}  // namespace fwu::test
