#include "link/socket_locks.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <utility>

#include "link/flock_holder.h"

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

// What stands in a lock file's place, when it is not a regular file.
const char* kind_of(mode_t mode) {
    if (S_ISFIFO(mode)) {
        return "a FIFO";
    }
    if (S_ISDIR(mode)) {
        return "a directory";
    }
    if (S_ISLNK(mode)) {
        return "a symbolic link";
    }
    if (S_ISSOCK(mode)) {
        return "a socket";
    }
    if (S_ISCHR(mode) || S_ISBLK(mode)) {
        return "a device node";
    }
    return "not a regular file";
}

// The lock file open (not locked yet), or why not: `outcome` is refused or
// unavailable then.
struct LockFile {
    Reservation file;
    Reserve::Outcome outcome = Reserve::unavailable;
    std::string why;
};

LockFile refused(std::string why) {
    return {Reservation(), Reserve::refused, std::move(why)};
}

LockFile unavailable(int error) {
    return {Reservation(), Reserve::unavailable, lower(std::strerror(error))};
}

// An existing lock file that could not be opened (errno `error`): refused
// when something is there, with what it is; unavailable when the directory
// itself cannot be looked into.
LockFile not_opened(const std::string& path, int error) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        return unavailable(error);
    }
    if (!S_ISREG(st.st_mode)) {
        return refused(std::string(kind_of(st.st_mode)) + ", not a regular file");
    }
    return refused(lower(std::strerror(error)));
}

// Opens the lock file, making it when missing. Lock files are made by
// whichever user's run comes first, in a directory everyone may write to:
// open an existing file without O_CREAT, which the kernel refuses on a file
// of another user there (protected_regular), and make a missing one with
// O_EXCL, which never follows a link planted in its place. Read-only
// suffices for flock, so another user's file serves as well as one's own.
// O_NONBLOCK keeps a FIFO planted there from holding the open up (its read
// end opens at once); O_NOFOLLOW fails on a link (ELOOP).
LockFile open_lock_file(const std::string& path) {
    constexpr int flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK;
    for (int attempt = 0; attempt < 3; ++attempt) {
        Reservation file(::open(path.c_str(), flags));
        if (file.held()) {
            struct stat st {};
            if (::fstat(file.fd(), &st) != 0) {
                return refused(lower(std::strerror(errno)));
            }
            if (!S_ISREG(st.st_mode)) {
                return refused(std::string(kind_of(st.st_mode)) + ", not a regular file");
            }
            return {std::move(file), Reserve::reserved, {}};
        }
        if (errno != ENOENT) {
            return not_opened(path, errno);
        }
        Reservation made(::open(path.c_str(), flags | O_CREAT | O_EXCL, 0644));
        if (made.held()) {
            // The umask may have taken read permission from other users,
            // whose runs could then not honour the reservation. Should this
            // fail, their runs are refused, never left unreserved.
            (void)::fchmod(made.fd(), 0644);
            return {std::move(made), Reserve::reserved, {}};
        }
        if (errno != EEXIST) {
            return unavailable(errno);
        }
        // Made by another run in between: open that one.
    }
    return refused("made and removed again and again");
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
    LockFile opened = open_lock_file(path);
    if (!opened.file.held()) {
        result.outcome = opened.outcome;
        result.error = Error::failure("cannot use " + path + ": " + opened.why);
        return result;
    }
    Reservation reservation = std::move(opened.file);
    const int fd = reservation.fd();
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

bool SocketLocks::held(const std::string& usb_path) const {
    if (!safe_name(usb_path)) {
        return false;
    }
    // As open_lock_file, without making the file: no FIFO holds the open up,
    // no link is followed.
    const Reservation file(::open(lock_file(usb_path).c_str(),
                                  O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK));
    struct stat st {};
    if (!file.held() || ::fstat(file.fd(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return false;
    }
    // Shared: two stations looking at once do not see each other; only an
    // exclusive lock, a reservation's, refuses it. Released with the file.
    return flock(file.fd(), LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
}

std::optional<int> SocketLocks::holder(const std::string& usb_path) const {
    if (!safe_name(usb_path)) {
        return std::nullopt;
    }
    struct stat st {};
    if (::lstat(lock_file(usb_path).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return std::nullopt;
    }
    return flock_holder(st);
}

}  // namespace fwu
