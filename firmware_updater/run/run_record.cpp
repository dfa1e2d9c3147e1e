#include "run/run_record.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>

#include "link/flock_holder.h"
#include "version.h"

namespace fwu {

namespace {

Error file_error(const std::string& path, int number) {
    std::string cause = std::strerror(number);
    for (char& c : cause) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return Error::failure(path + ": " + cause);
}

nlohmann::json text_or_null(const std::string& text) {
    return text.empty() ? nlohmann::json() : nlohmann::json(text);
}

}  // namespace

std::string rfc3339_local(std::time_t when) {
    std::tm local{};
    char stamp[40] = "1970-01-01T00:00:00+0000";
    if (localtime_r(&when, &local) != nullptr) {
        std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S%z", &local);
    }
    std::string text = stamp;
    text.insert(text.size() - 2, 1, ':');  // +0545 -> +05:45
    return text;
}

std::string record_line(const RunFacts& facts, std::time_t end, const std::string& image_md5) {
    nlohmann::json stages = nlohmann::json::array();
    if (facts.updater_written) {
        stages.push_back(name(Stage::firmware_updater));
    }
    if (facts.maindata_written) {
        stages.push_back(name(Stage::main_code_fpga_core));
    }
    const RunResult result = facts.result.value_or(RunResult::failed);
    nlohmann::json line = {
        {"start", rfc3339_local(facts.start)},
        {"end", rfc3339_local(end)},
        {"usb_path", text_or_null(facts.usb_path)},
        {"serial", facts.serial ? nlohmann::json(*facts.serial) : nlohmann::json()},
        {"node", text_or_null(facts.node)},
        {"version", FWU_VERSION},
        {"image_md5", image_md5},
        {"stages", stages},
        {"passes", facts.passes},
        {"result", name(result)},
        {"message", facts.message},
        {"stage",
         result == RunResult::interrupted ? nlohmann::json(name(facts.stage)) : nlohmann::json()},
    };
    if (facts.other_serial) {
        line["other_serial"] = *facts.other_serial;
    }
    nlohmann::json again;
    if (facts.labels.again) {
        again = {
            {"at", rfc3339_local(std::chrono::system_clock::to_time_t(facts.labels.again->at))},
            {"usb_path", facts.labels.again->usb_path}};
    }
    line["again"] = again;
    line["retry"] = facts.labels.retry;
    line["returned_after"] =
        facts.returned_after ? nlohmann::json(*facts.returned_after) : nlohmann::json();
    // Text from outside (a serial number) may hold any bytes: invalid UTF-8
    // is replaced rather than making the line unwritable.
    return line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

RecordFile::Opened RecordFile::open(const std::string& path) {
    // Non-blocking, so that a FIFO without a reader fails at once instead of
    // holding the run before it has begun; a regular file does not mind.
    const int fd = ::open(path.c_str(),
                          O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0644);
    if (fd < 0) {
        return {nullptr, file_error(path, errno)};
    }
    return {std::unique_ptr<RecordFile>(new RecordFile(fd, path)), Error()};
}

RecordFile::~RecordFile() {
    ::close(fd_);
}

void RecordFile::cut_waits(std::chrono::steady_clock::time_point until) {
    {
        std::lock_guard guard(mutex_);
        cut_ = cut_ ? std::min(*cut_, until) : until;
    }
    cut_changed_.notify_all();
}

Error RecordFile::lock(std::chrono::steady_clock::duration wait) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point began = Clock::now();
    // flock has no time-out of its own: the lock is tried, and tried again
    // after a pause that grows from 1 ms to 20 ms, so that a lock another
    // run holds for one write is had at once, and a wait that is cut ends
    // within a pause.
    std::chrono::milliseconds pause{1};
    std::unique_lock guard(mutex_);
    for (;;) {
        guard.unlock();
        const int taken = flock(fd_, LOCK_EX | LOCK_NB);
        const int code = errno;
        guard.lock();
        if (taken == 0) {
            return Error();
        }
        if (code != EWOULDBLOCK && code != EINTR) {
            return file_error(path_, code);
        }
        const Clock::time_point now = Clock::now();
        const Clock::time_point deadline = cut_ ? std::min(began + wait, *cut_) : began + wait;
        if (now >= deadline) {
            break;
        }
        cut_changed_.wait_until(guard, std::min(now + pause, deadline));
        pause = std::min(pause * 2, std::chrono::milliseconds(20));
    }
    guard.unlock();
    struct stat st {};
    const std::optional<int> holder =
        fstat(fd_, &st) == 0 ? flock_holder(st) : std::optional<int>();
    char waited[32];
    std::snprintf(waited, sizeof waited, "%.1f",
                  std::chrono::duration<double>(Clock::now() - began).count());
    return Error::failure(path_ + ": not written: its lock was held for " + waited + " s by " +
                          (holder ? "process " + std::to_string(*holder) : "another process"));
}

bool RecordFile::path_still_names_file() const {
    struct stat held {
    }, named{};
    return fstat(fd_, &held) == 0 && ::stat(path_.c_str(), &named) == 0 &&
           held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

Error RecordFile::append(const std::string& line, std::chrono::steady_clock::duration wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    if (Error locked = lock(wait)) {
        return locked;
    }
    // The record rotated since it was opened (renamed away, by logrotate
    // say): the line goes to the file the path names now, made when
    // missing, under that file's lock. Checked under the lock, so a rename
    // after the check still finds the line whole in the renamed file. Should
    // the path not open, or keep changing, the line goes where it is locked.
    for (int moved = 0; moved < 3 && !path_still_names_file(); ++moved) {
        const int fresh = ::open(
            path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0644);
        if (fresh < 0) {
            break;
        }
        (void)flock(fd_, LOCK_UN);
        ::close(fd_);
        fd_ = fresh;
        const auto left = std::max(deadline - std::chrono::steady_clock::now(),
                                   std::chrono::steady_clock::duration::zero());
        if (Error locked = lock(left)) {
            return locked;
        }
    }
    // Where the line starts, so that a line cut short (a full disk) can be
    // taken back rather than run into the next run's line.
    const off_t end = lseek(fd_, 0, SEEK_END);
    ssize_t put = -1;
    do {
        put = ::write(fd_, line.data(), line.size());
    } while (put < 0 && errno == EINTR);
    const int code = put < 0 ? errno : ENOSPC;
    if (put > 0 && put != static_cast<ssize_t>(line.size()) && end >= 0) {
        if (ftruncate(fd_, end) != 0) {
            // The fragment stays; the failure is reported all the same.
        }
    }
    (void)flock(fd_, LOCK_UN);
    if (put != static_cast<ssize_t>(line.size())) {
        return file_error(path_, code);
    }
    return Error();
}

}  // namespace fwu
