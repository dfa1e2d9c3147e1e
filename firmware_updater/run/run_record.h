#pragma once

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "error.h"
#include "run/run_report.h"

namespace fwu {

// One run as a line of the record: a JSON object of the run's facts, on one
// line, with a line end. `end` is when the run ended; `image_md5` the carried
// image's digest in hex.
std::string record_line(const RunFacts& facts, std::time_t end, const std::string& image_md5);

// `when` in RFC 3339 form, local time with its offset from UTC
// ("2026-12-15T21:40:07+05:45").
std::string rfc3339_local(std::time_t when);

// How long a line waits for the record's lock before it is given up. Other
// runs hold it for one write; a lock held longer is someone else's (a reader
// with flock, a collector rotating the file), who must not stall a run.
inline constexpr std::chrono::seconds record_lock_wait{10};

// The file that keeps one line per run (JSON Lines), opened for appending
// before the run touches any port and written when it ends.
//
// Runs side by side may share the file: each line goes out in one write,
// under an exclusive flock of the file, so lines never interleave and none
// is lost. A record rotated between the open and the line (renamed away,
// a new file at the path or none) gets the line in the file its path names
// when the line is written, made when missing. The descriptor is not
// inherited across exec.
class RecordFile {
  public:
    struct Opened;

    // Opens `path` for appending, creating it (mode 0644, less the umask)
    // when missing. Fails with "<path>: <reason>".
    static Opened open(const std::string& path);

    ~RecordFile();
    RecordFile(const RecordFile&) = delete;
    RecordFile& operator=(const RecordFile&) = delete;

    // Appends `line` whole, or fails with "<path>: <reason>" (a short write
    // is a failure: the disk is full). Waits for other writers' flocks for
    // `wait` at most (tried again every few milliseconds, never blocked in
    // the kernel); past it the line is not written and the failure reads
    // "<path>: not written: its lock was held for <s> s by process <pid>"
    // ("by another process" where the system names none).
    Error append(const std::string& line,
                 std::chrono::steady_clock::duration wait = record_lock_wait);

    // Ends every wait for the lock, under way or begun later, by `until` at
    // the latest: a stop signal's path calls it so that the thread waiting
    // for the lock lets go of what the signal's path needs. Thread-safe.
    void cut_waits(std::chrono::steady_clock::time_point until);

  private:
    RecordFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
    // Takes the flock by the deadline, or says why not.
    Error lock(std::chrono::steady_clock::duration wait);

    // Whether `path_` still leads to the file `fd_` holds.
    bool path_still_names_file() const;

    int fd_;  // the file the next line goes to; replaced when the path moves on
    const std::string path_;
    std::mutex mutex_;  // guards cut_
    std::condition_variable cut_changed_;
    std::optional<std::chrono::steady_clock::time_point> cut_;
};

struct RecordFile::Opened {
    std::unique_ptr<RecordFile> file;  // null on failure
    Error error;
};

}  // namespace fwu
