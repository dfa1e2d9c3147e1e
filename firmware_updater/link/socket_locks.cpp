#include "link/socket_locks.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>

namespace fwu {

namespace {

std::string lower(std::string text) {
    for (char& c : text) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

// A USB path has digits, '-' and '.', nothing that could lead the file name
// out of its directory.
bool safe_name(const std::string& usb_path) {
    if (usb_path.empty() || usb_path.front() == '.') {
        return false;
    }
    for (const char c : usb_path) {
        if (!std::isdigit(static_cast<unsigned char>(c)) && c != '-' && c != '.') {
            return false;
        }
    }
    return true;
}

// Opens the lock file, making it when missing. Lock files are made by
// whichever user's run comes first, in a directory everyone may write to:
// open an existing file without O_CREAT, which the kernel refuses on a file
// of another user there (protected_regular), and make a missing one with
// O_EXCL, which never follows a link planted in its place. Read-only
// suffices for flock, so another user's file serves as well as one's own.
int open_lock_file(const std::string& path) {
    constexpr int flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY;
    for (int attempt = 0; attempt < 3; ++attempt) {
        const int fd = ::open(path.c_str(), flags);
        if (fd >= 0 || errno != ENOENT) {
            return fd;
        }
        const int made = ::open(path.c_str(), flags | O_CREAT | O_EXCL, 0644);
        if (made >= 0 || errno != EEXIST) {
            return made;
        }
        // Made by another run in between: open that one.
    }
    return -1;
}

// The pid holding an flock on the file `st` describes, from the kernel's
// table of locks. Lines read "1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF";
// lines of waiters start "1: -> FLOCK".
std::optional<int> flock_holder(const struct stat& st) {
    std::ifstream locks("/proc/locks");
    std::ostringstream want;
    want << std::hex;
    want.width(2);
    want.fill('0');
    want << major(st.st_dev) << ':';
    want.width(2);
    want << minor(st.st_dev) << ':' << std::dec << st.st_ino;
    std::string line;
    while (std::getline(locks, line)) {
        std::istringstream fields(line);
        std::string number, type, mode, access, pid, id;
        fields >> number >> type >> mode >> access >> pid >> id;
        if (type != "FLOCK" || id != want.str()) {
            continue;
        }
        try {
            const int holder = std::stoi(pid);
            if (holder > 0) {
                return holder;
            }
        } catch (...) {
        }
    }
    return std::nullopt;
}

}  // namespace

Reservation::~Reservation() {
    if (fd_ >= 0) {
        ::close(fd_);  // releases the flock
    }
}

Reservation::Reservation(Reservation&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

Reservation& Reservation::operator=(Reservation&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

SocketLocks::SocketLocks(std::string directory) : directory_(std::move(directory)) {}

std::string SocketLocks::lock_file(const std::string& usb_path) const {
    return directory_ + "/firmware_updater-" + usb_path + ".lock";
}

Reserve SocketLocks::reserve(const std::string& usb_path) const {
    Reserve result;
    if (!safe_name(usb_path)) {
        result.error = Error::failure("not a USB path: " + usb_path);
        return result;
    }
    const std::string path = lock_file(usb_path);
    const int fd = open_lock_file(path);
    if (fd < 0) {
        result.error = Error::failure("cannot use " + path + ": " + lower(std::strerror(errno)));
        return result;
    }
    Reservation reservation(fd);
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
        result.outcome = Reserve::reserved;
        result.reservation = std::move(reservation);
        return result;
    }
    if (errno != EWOULDBLOCK) {
        result.error = Error::failure("cannot lock " + path + ": " + lower(std::strerror(errno)));
        return result;
    }
    result.outcome = Reserve::taken;
    struct stat st {};
    if (fstat(fd, &st) == 0) {
        result.holder = flock_holder(st);
    }
    return result;
}

std::optional<int> SocketLocks::holder(const std::string& usb_path) const {
    if (!safe_name(usb_path)) {
        return std::nullopt;
    }
    struct stat st {};
    if (::stat(lock_file(usb_path).c_str(), &st) != 0) {
        return std::nullopt;
    }
    return flock_holder(st);
}

}  // namespace fwu
