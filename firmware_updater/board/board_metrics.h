#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "error.h"

namespace prometheus {
class Registry;
class Counter;
class Gauge;
class Histogram;
template <typename T>
class Family;
}  // namespace prometheus

namespace fwu {

// At most this many sockets get series of their own (the fixture's
// sockets, by USB path); the ones seen after them are counted in
// firmware_updater_socket_units_over_limit_total instead.
inline constexpr std::size_t socket_series_limit = 256;

// The station's metrics, in a registry of prometheus-cpp's core, for
// Prometheus to scrape:
//
//   firmware_updater_units_total{result="updated"|"failed"|"interrupted"}
//       counter: runs that ended with a device met
//   firmware_updater_socket_units_total{usb_path="1-2",result="..."}
//       counter: the same, per socket (the first socket_series_limit
//       sockets seen; never by serial number)
//   firmware_updater_socket_units_over_limit_total
//       counter: units of sockets beyond those, counted in no socket's series
//   firmware_updater_socket_failures_in_a_row{usb_path="1-2"}
//       gauge: the socket's failed runs since its last updated one, as its
//       tile counts them (a run that never met its device among them: a
//       bad contact shows so), carried over a restart by the state file
//   firmware_updater_update_duration_seconds
//       histogram of updated runs' wall time; buckets 2, 5, 10, 15, 20, 30,
//       45, 60, 90, 120, 180, 300, 600
//   firmware_updater_labelled_runs_total{label="again"|"retry"}
//       counter: units whose run carried that label
//   firmware_updater_last_update_timestamp_seconds
//       gauge: when this process last updated a unit (s since the epoch);
//       0 before its first
//   firmware_updater_record_failures_total          counter: updated units
//       whose record line was not written
//   firmware_updater_runs_in_progress               gauge
//   firmware_updater_units_present                  gauge: sockets with a
//       device on them, from the device seen until the socket is free again
//   firmware_updater_sockets{state="..."}           gauge, one series a state
//   firmware_updater_image_info{md5="...",version="..."} 1
//   process_start_time_seconds                      gauge: the process's start
//
// A socket's series are made, at 0, when it is first told of, so that a
// counter's first increase is seen. Its values are atomics and its families
// lock for themselves; the per-socket bookkeeping has a lock of its own:
// any thread. BoardState (board/board_state.h) keeps it in step with the
// board, under the board's lock.
class BoardMetrics {
  public:
    enum class Unit { updated, failed, interrupted };
    using WallTime = std::chrono::system_clock::time_point;

    // A unit's run ended.
    struct UnitEnd {
        Unit unit = Unit::failed;
        double seconds = 0;  // its wall time (observed for updated ones)
        bool again = false;  // its labels (run/run_labels.h)
        bool retry = false;
        WallTime at{};  // when it ended
    };

    // Null, with `error`, when the registry refuses a family (never with
    // these names). `process_start` is the process's start in seconds since
    // the epoch (process_start_time()).
    static std::unique_ptr<BoardMetrics> make(const std::string& image_md5,
                                              const std::string& version, Error& error,
                                              double process_start);
    static std::unique_ptr<BoardMetrics> make(const std::string& image_md5,
                                              const std::string& version, Error& error);
    ~BoardMetrics();
    BoardMetrics(const BoardMetrics&) = delete;
    BoardMetrics& operator=(const BoardMetrics&) = delete;

    // The unit on `usb_path` has ended its run.
    void unit_ended(const std::string& usb_path, const UnitEnd& end);
    // Sets the socket's failures in a row to `count`: the board's own count
    // (station/shift_tally.h), the one its tile shows, restored with it
    // over a restart.
    void failures_in_a_row(const std::string& usb_path, int count);
    // A device is on `usb_path` (seen, given a run or held), or the socket
    // is free again (`present` false).
    void unit_present(const std::string& usb_path, bool present);
    // An updated unit's record line was not written.
    void record_failed();
    void runs_in_progress(int runs);
    // The sockets in each state, in SocketState's order.
    void sockets(const std::array<int, 8>& by_state);

    // The text exposition (content type "text/plain; version=0.0.4").
    std::string text() const;

  private:
    BoardMetrics() = default;
    struct Socket {
        std::array<prometheus::Counter*, 3> units{};
        prometheus::Gauge* failures_in_a_row = nullptr;
    };
    // The socket's series, made on first call; null beyond the limit.
    // Under mutex_.
    Socket* socket(const std::string& usb_path);

    std::shared_ptr<prometheus::Registry> registry_;
    std::array<prometheus::Counter*, 3> units_{};
    prometheus::Counter* record_failures_ = nullptr;
    prometheus::Histogram* duration_ = nullptr;
    prometheus::Gauge* running_ = nullptr;
    std::array<prometheus::Gauge*, 8> sockets_{};
    prometheus::Family<prometheus::Counter>* socket_units_ = nullptr;
    prometheus::Family<prometheus::Gauge>* socket_failures_ = nullptr;
    prometheus::Counter* over_limit_ = nullptr;
    prometheus::Counter* again_ = nullptr;
    prometheus::Counter* retry_ = nullptr;
    prometheus::Gauge* last_update_ = nullptr;
    prometheus::Gauge* present_ = nullptr;

    std::mutex mutex_;
    std::map<std::string, Socket> by_path_;  // at most socket_series_limit
    std::set<std::string> present_paths_;    // the sockets with a device now
};

// This process's start in seconds since the epoch, as the system counts it
// (/proc); the time now when that cannot be read.
double process_start_time();

}  // namespace fwu
