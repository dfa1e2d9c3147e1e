#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "board/board_metrics.h"
#include "board/update_progress.h"
#include "station/shift_tally.h"
#include "station/station_feed.h"

namespace fwu {

// What a socket's tile shows.
enum class SocketState {
    idle,             // seen, nothing running
    updating,         // a run goes on
    updated,          // its last run updated the unit
    failed,           // its last run failed (or was interrupted)
    not_free,         // a device is on it after a run, and it is not free yet
    busy,             // another process holds it
    already_updated,  // a unit this station has updated is on it
    not_started,      // plugged in while the station stops
};
inline constexpr int socket_state_count = 8;

// The state's name on the board, in its JSON and its metrics: "not_free", ...
const char* name(SocketState state);

// A run with no report for this long shows as stalled. A healthy run
// reports at least once a second between its device's restarts and while
// it waits for the updated unit (a pass each), and within a section's
// longest wait for an answer (5 s).
inline constexpr std::chrono::seconds stall_after{10};
// A run restarting its device (between two visits) for this long shows as
// stalled too, though its passes report: the device's port is there and
// does not answer, or it does not come back. A device restarts in seconds;
// this is the time a unit is given to come back from its update.
inline constexpr std::chrono::seconds restart_stall_after{30};

// A socket's last failed run, kept on its tile after the socket has gone on
// to another unit or run.
struct BoardFailure {
    std::string serial;
    std::string message;
    std::chrono::system_clock::time_point at;  // when it failed
    bool has_log = false;                      // its log is served (/logs/<usb path>)
};

struct BoardSocket {
    std::string usb_path;
    std::string serial;  // empty when unknown
    SocketState state = SocketState::idle;
    std::string stage;  // the current stage in words, while updating; else empty
    std::size_t sent = 0;
    std::size_t bytes = 0;
    std::string message;                          // a failed run's, or why no run; else empty
    std::chrono::system_clock::time_point since;  // entered its state
    std::string log_file;                         // its last failed run's log, or empty
    // Why its run (going, or the last one while its result is up) is not the
    // unit's plain first: none, again (when and where the serial number was
    // updated before, in `again`) or retry.
    enum class Label { none, again, retry } label = Label::none;
    std::optional<StationFeed::Previous> again;
    std::string record_error;              // its updated run's record line was not written: why
    std::optional<double> returned_after;  // seconds its unit took to come back, when told
    std::string image_md5;  // the image a unit remembered from before a restart got; else empty
    // While updating: when its run last reported (or started), since when
    // it has been restarting its device, if it is, its progress over the
    // whole update (it never falls during a run) and, in a view, whether it
    // is stalled (is_stalled()).
    std::chrono::system_clock::time_point last_report;
    std::optional<std::chrono::system_clock::time_point> restarting_since;
    std::optional<UpdateProgress> progress;
    bool stalled = false;
    // Its latest failed (or interrupted) run, until a run on the socket
    // ends updated. In a view, only while the tile shows something else
    // (another unit seen, the next run going, a device held): its last
    // failure.
    std::optional<BoardFailure> failure;
    int failures_in_a_row = 0;  // in a view: shift_tally.h's
    // While held: when the socket will be free, once known.
    std::optional<std::chrono::system_clock::time_point> free_at;
};

// When a running socket's run turns stalled, if nothing more comes: no
// report for stall_after, or restarting for restart_stall_after.
inline std::chrono::system_clock::time_point stalls_at(const BoardSocket& socket) {
    const auto quiet = socket.last_report + stall_after;
    return socket.restarting_since ? std::min(quiet, *socket.restarting_since + restart_stall_after)
                                   : quiet;
}
// Whether a running socket's run is stalled at `now`.
inline bool is_stalled(const BoardSocket& socket, std::chrono::system_clock::time_point now) {
    return now >= stalls_at(socket);
}

// The sockets counted by what their tiles show now; every socket in exactly
// one. A stalled run counts as stalled alone, a verifying one as verifying
// alone; waiting is not_free, busy, already_updated and not_started.
struct BoardNow {
    int updating = 0;
    int stalled = 0;
    int verifying = 0;
    int updated = 0;
    int failed = 0;
    int waiting = 0;
    int idle = 0;
};

// Serial numbers the station found on several units.
struct BoardWarning {
    std::string serial;
    std::vector<std::string> usb_paths;
};
inline constexpr std::size_t board_warnings_kept = 16;  // the last ones

struct BoardTotals {
    int updated = 0;          // units updated (runs that met a device)
    int failed = 0;           // units failed (interrupted ones are not)
    int last_hour = 0;        // units updated in the hour before the view was taken
    int running = 0;          // runs going
    int record_failures = 0;  // updated units whose record line was not written
};

// A copy of the board at one moment.
struct BoardView {
    std::vector<BoardSocket> sockets;  // by USB path, as a person counts: 1-2 before 1-10
    BoardTotals totals;
    std::vector<BoardWarning> warnings;  // oldest first, at most board_warnings_kept
    BoardNow now;
    ShiftFigures shift;
    std::string image_md5;
    std::string version;
    std::chrono::system_clock::time_point taken;
    std::uint64_t generation = 0;  // grows with every change
};

// The board's model: every socket the station has seen, its state and since
// when, the totals and the metrics (board/board_metrics.h) kept in step.
//
// Thread-safe. The station feeds it from its loop (StationFeed): each call
// copies under the board's lock and returns, never waiting on a reader, and
// costs the same however many sockets there are (the counts by state are
// kept as states change). Readers (the server's threads) take copies
// (view()) and may wait for the next change (wait_change(), woken on every
// change and on close()) or for the end alone (wait_closed(), woken on
// close() only). Nothing here runs on a timer: with no reader, nothing wakes.
//
// A socket's stall is found when a view is taken, from the clock: no timer
// runs for it, but wait_change() wakes when a run turns stalled.
//
// The totals carry what restored() told over the station's restart; the
// metrics count from this process's start, as Prometheus expects of a
// counter. A run's label, record error and return time stay on its tile
// through its result, until the socket's next run or any event that puts it
// in another state.
class BoardState final : public StationFeed {
  public:
    using SystemClock = std::chrono::system_clock;
    // The clock is the caller's, for tests; it must be callable from any thread.
    using Now = SystemClock::time_point (*)();

    // Null, with `error`, when the metrics cannot be made. `sizes`: what a
    // unit's update writes, for its progress.
    static std::unique_ptr<BoardState> make(const std::string& image_md5,
                                            const std::string& version, Error& error,
                                            Now now = &SystemClock::now, UpdateSizes sizes = {});

    void seen(const std::string& usb_path, const std::string& serial) override;
    void run_started(const std::string& usb_path, const std::string& serial,
                     const Labels& labels) override;
    void run_status(const std::string& usb_path, const RunStatus& status) override;
    void run_ended(const std::string& usb_path, const RunEnd& end) override;
    void held(const std::string& usb_path, const std::string& serial, Held why,
              const std::string& detail, std::optional<WallTime> free_at = std::nullopt) override;
    void leaving(const std::string& usb_path, WallTime free_at) override;
    void freed(const std::string& usb_path) override;
    void restored(const Totals& totals) override;
    void remembered(const std::string& usb_path, const Remembered& unit) override;
    void not_unique(const std::string& serial, const std::vector<std::string>& usb_paths) override;

    BoardView view() const;
    // What a view taken now would carry as its generation, its units of
    // the last hour and its stalled sockets, without the copy.
    struct Stamp {
        std::uint64_t generation = 0;
        int last_hour = 0;
        int stalled = 0;
        bool operator==(const Stamp&) const = default;
    };
    Stamp stamp() const;
    static Stamp stamp_of(const BoardView& view) {
        return {view.generation, view.totals.last_hour, view.now.stalled};
    }
    // The Prometheus text of the metrics, in step with view().
    std::string metrics_text() const;
    // The log file of the last failed run on `usb_path`, as the station named
    // it; none for a socket unknown or without one.
    std::optional<std::string> log_of(const std::string& usb_path) const;

    // Waits until the generation differs from `seen`, close() was called,
    // `deadline` has come or a run has turned stalled (the earliest moment
    // one would, as the clock tells it when the wait begins). Returns the
    // generation then.
    std::uint64_t wait_change(std::uint64_t seen,
                              std::chrono::steady_clock::time_point deadline) const;
    // Waits until close() or `deadline`. True once closed.
    bool wait_closed(std::chrono::steady_clock::time_point deadline) const;
    // Wakes every waiter, now and later: the board is going away.
    void close();
    bool closed() const;

  private:
    BoardState(std::unique_ptr<BoardMetrics> metrics, std::string md5, std::string version, Now now,
               UpdateSizes sizes);
    BoardSocket& socket(const std::string& usb_path);
    // Puts the socket in `state`, since now when it is another state or
    // `anew`; the counts follow.
    // Any state but a run's and its result's clears the run's label, record
    // error, return time and remembered image (forget_run()).
    void enter(BoardSocket& socket, SocketState state, bool anew = false);
    static void forget_run(BoardSocket& socket);
    void changed();         // under the lock: a new generation, the gauges, the waiters
    int last_hour() const;  // under the lock; prunes updated_at_
    int stalled() const;    // under the lock: the runs stalled now
    // Under the lock: the earliest moment a run not stalled now would be.
    std::optional<SystemClock::time_point> next_stall() const;

    const std::unique_ptr<BoardMetrics> metrics_;
    const std::string md5_, version_;
    const Now now_;
    const UpdateSizes sizes_;
    mutable std::mutex mutex_;
    mutable std::condition_variable change_;   // every change, and close()
    mutable std::condition_variable closing_;  // close() alone
    std::map<std::string, BoardSocket> sockets_;
    std::array<int, socket_state_count> by_state_{};  // sockets_ counted by state
    BoardTotals totals_;
    StationFeed::Totals shift_;  // this shift's counts, restored() ones included
    // When the units of the last hour were updated, as last pruned.
    mutable std::deque<SystemClock::time_point> updated_at_;
    std::deque<BoardWarning> warnings_;  // the last board_warnings_kept
    std::uint64_t generation_ = 0;
    bool closed_ = false;
};

}  // namespace fwu
