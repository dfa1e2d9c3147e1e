#pragma once

#include <array>
#include <memory>
#include <string>

#include "error.h"

namespace prometheus {
class Registry;
class Counter;
class Gauge;
class Histogram;
}  // namespace prometheus

namespace fwu {

// The station's metrics, in a registry of prometheus-cpp's core, for
// Prometheus to scrape:
//
//   firmware_updater_units_total{result="updated"|"failed"|"interrupted"}
//       counter: runs that ended with a device met
//   firmware_updater_update_duration_seconds
//       histogram of updated runs' wall time; buckets 30, 60, 90, 120, 180,
//       300, 600
//   firmware_updater_record_failures_total          counter: updated units
//       whose record line was not written
//   firmware_updater_runs_in_progress               gauge
//   firmware_updater_sockets{state="..."}           gauge, one series a state
//   firmware_updater_image_info{md5="...",version="..."} 1
//
// Its values are atomics and its families lock for themselves: any thread.
// BoardState (board/board_state.h) keeps it in step with the board, under
// the board's lock.
class BoardMetrics {
  public:
    enum class Unit { updated, failed, interrupted };

    // Null, with `error`, when the registry refuses a family (never with
    // these names).
    static std::unique_ptr<BoardMetrics> make(const std::string& image_md5,
                                              const std::string& version, Error& error);
    ~BoardMetrics();
    BoardMetrics(const BoardMetrics&) = delete;
    BoardMetrics& operator=(const BoardMetrics&) = delete;

    // A unit's run ended; `seconds` its wall time (observed for updated ones).
    void unit_ended(Unit unit, double seconds);
    // An updated unit's record line was not written.
    void record_failed();
    void runs_in_progress(int runs);
    // The sockets in each state, in SocketState's order.
    void sockets(const std::array<int, 8>& by_state);

    // The text exposition (content type "text/plain; version=0.0.4").
    std::string text() const;

  private:
    BoardMetrics() = default;

    std::shared_ptr<prometheus::Registry> registry_;
    std::array<prometheus::Counter*, 3> units_{};
    prometheus::Counter* record_failures_ = nullptr;
    prometheus::Histogram* duration_ = nullptr;
    prometheus::Gauge* running_ = nullptr;
    std::array<prometheus::Gauge*, 8> sockets_{};
};

}  // namespace fwu
