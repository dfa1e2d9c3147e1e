#pragma once

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <string>

namespace fwu::test {

// A mocked machine (support/mocked_machine.h) has a /run/lock of its own, in
// its testbed root, so that the runs of the program on it reserve their
// sockets apart from the host's and from every other machine's. A program
// started on it gets a mount namespace in which that directory is /run/lock.

// The /run/lock of the machine whose testbed root is `umockdev_dir`, or ""
// when it has none, or when this system has no /run/lock to stand in for
// (the test guest's): the program then runs as it is.
inline std::string machine_run_lock(const std::string& umockdev_dir) {
    const auto is_dir = [](const std::string& path) {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    };
    const std::string dir = umockdev_dir + "/run/lock";
    return is_dir(dir) && is_dir("/run/lock") ? dir : std::string();
}

// Whether the machine's /run/lock is to be read-only (MockedMachine::
// make_lock_dir_read_only).
inline bool machine_run_lock_read_only(const std::string& dir) {
    struct stat marker {};
    return ::stat((dir + ".read-only").c_str(), &marker) == 0;
}

// Enters a mount namespace of its own in which `dir` is /run/lock. System
// calls only, so also for a child forked from a threaded process. Needs
// root; false when it cannot be had.
inline bool enter_run_lock(const char* dir, bool read_only) {
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount(dir, "/run/lock", nullptr, MS_BIND, nullptr) != 0) {
        return false;
    }
    return !read_only ||
           mount(nullptr, "/run/lock", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
}

}  // namespace fwu::test
