#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "run/run_record.h"
#include "run/run_report.h"

namespace fwu {

// The station's own lines of the record (--record FILE): for a run that
// ended without writing its own (killed, crashed), and for a run that could
// not be started. The station's loop hands a run's facts over and goes on;
// a thread of the writer's own makes the line and appends it, under the same
// flock as the runs' lines and with the same bound on the wait for it
// (record_lock_wait), so a lock someone else holds never stalls the loop.
//
// At most `record_queue_limit` lines wait; one handed over beyond that is
// dropped with a line on stderr, as is one that cannot be written (naming
// the run's USB path and why).
//
// Threads: its own takes no signal (all blocked). add() from one thread (the station's loop),
// returning at once. The destructor lets the lines waiting be written, for record_drain_wait in all
// at most (a wait for the lock under way is cut to that too), drops the rest with their stderr
// lines, and joins the thread.
class RecordWriter {
  public:
    // Writes nothing, and starts no thread, when `path` is empty.
    explicit RecordWriter(std::string path);
    ~RecordWriter();
    RecordWriter(const RecordWriter&) = delete;
    RecordWriter& operator=(const RecordWriter&) = delete;

    // The record's line of the run `facts` tell, ended now.
    void add(const RunFacts& facts);

  private:
    void work();
    void failed(const RunFacts& facts, const std::string& why) const;

    const std::string path_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<RunFacts> queue_;
    RecordFile* writing_ = nullptr;  // the file a line is being appended to
    bool closing_ = false;
    std::chrono::steady_clock::time_point drain_deadline_{};
    std::thread thread_;  // last: started once the rest is made
};

inline constexpr std::size_t record_queue_limit = 256;
inline constexpr std::chrono::seconds record_drain_wait{2};

}  // namespace fwu
