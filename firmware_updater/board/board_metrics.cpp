/*
 * Keeps the station's Prometheus metrics and writes them out as text for a scrape. make()
 * registers the metric families and keeps pointers to their series, so that the update calls go
 * straight to a counter or gauge. Series for a single socket are made when its path is first met,
 * up to a fixed number of paths, and found again through by_path_. mutex_ guards that map and the
 * set of present paths; the metrics themselves are thread-safe in the library, so the other
 * updates take no lock.
 */
#include "board/board_metrics.h"

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>
#include <unistd.h>

#include <exception>
#include <fstream>
#include <sstream>

#include "board/board_state.h"

namespace fwu {

namespace {

// Indexed by the value of Unit, so the order must follow that enum; a change in one alone would
// count units under the wrong result.
const char* const results[] = {"updated", "failed", "interrupted"};

// A duration in double keeps the fraction of a second.
double seconds_since_epoch(BoardMetrics::WallTime at) {
    return std::chrono::duration<double>(at.time_since_epoch()).count();
}

}  // namespace

// Falls back to the current time whenever a file or field cannot be read, so the caller gets a
// usable time in any case.
double process_start_time() {
    // The boot's time (btime in /proc/stat) and the process's start after
    // it, in clock ticks (the 22nd field of /proc/self/stat, counted after
    // the command's name, which may hold spaces and parentheses).
    const double now = seconds_since_epoch(std::chrono::system_clock::now());
    std::ifstream stat_file("/proc/stat");
    double boot = 0;
    // Reads word by word; the number wanted is the word right after btime. If the file is missing
    // or has no such word, boot stays 0 and the check below returns now.
    for (std::string word; stat_file >> word;) {
        if (word == "btime") {
            stat_file >> boot;
            break;
        }
    }
    std::ifstream self("/proc/self/stat");
    std::stringstream text;
    text << self.rdbuf();
    const std::string line = text.str();
    // The last parenthesis is the one that ends the name, even when the name holds others: in "7
    // (a) b) S 1" the fields go on at S.
    const auto name_end = line.rfind(')');
    const long ticks = sysconf(_SC_CLK_TCK);
    if (boot <= 0 || name_end == std::string::npos || ticks <= 0) {
        return now;
    }
    std::istringstream fields(line.substr(name_end + 1));
    std::string field;
    // The first word after the name is field 3, so this skips fields 3 to 21, 19 words, and leaves
    // field 22 to be read next.
    for (int i = 3; i < 22 && fields >> field; ++i) {
    }
    double started = 0;
    if (!(fields >> started)) {
        return now;
    }
    // With a boot at 1000, 250 ticks and 100 ticks a second this is 1002.5. The boot time is in
    // whole seconds and the clock may be set, so a start that would lie in the future is cut to
    // now.
    const double at = boot + started / static_cast<double>(ticks);
    return at <= now ? at : now;
}

std::unique_ptr<BoardMetrics> BoardMetrics::make(const std::string& image_md5,
                                                 const std::string& version, Error& error) {
    return make(image_md5, version, error, process_start_time());
}

// Takes the start time from the caller, so the value exported can be fixed. On an exception the
// half-built object is freed by its unique_ptr, `error` is set and null is returned.
std::unique_ptr<BoardMetrics> BoardMetrics::make(const std::string& image_md5,
                                                 const std::string& version, Error& error,
                                                 double process_start) {
    // prometheus-cpp tells a refused name or label by an exception: it stops here.
    try {
        std::unique_ptr<BoardMetrics> metrics(new BoardMetrics());
        metrics->registry_ = std::make_shared<prometheus::Registry>();
        prometheus::Registry& registry = *metrics->registry_;
        // The registry owns the families and each family its series, so the references from
        // Register and Add stay good while registry_ lives. That is why plain pointers are kept.
        auto& units = prometheus::BuildCounter()
                          .Name("firmware_updater_units_total")
                          .Help("Units whose run ended, by result (runs that met a device)")
                          .Register(registry);
        // Adding the series now exports them at 0 before the first unit ends; otherwise a series
        // would first appear at 1 and a rate would miss that step.
        for (std::size_t i = 0; i < metrics->units_.size(); ++i) {
            metrics->units_[i] = &units.Add({{"result", results[i]}});
        }
        // Only the family is kept here; socket() adds a series to it for each path and result.
        metrics->socket_units_ =
            &prometheus::BuildCounter()
                 .Name("firmware_updater_socket_units_total")
                 .Help("Units whose run ended, by socket (USB path) and result")
                 .Register(registry);
        metrics->over_limit_ =
            &prometheus::BuildCounter()
                 .Name("firmware_updater_socket_units_over_limit_total")
                 .Help("Units of sockets beyond the first 256, which have no series of their own")
                 .Register(registry)
                 .Add({});
        metrics->socket_failures_ =
            &prometheus::BuildGauge()
                 .Name("firmware_updater_socket_failures_in_a_row")
                 .Help("Units failed on the socket since its last updated one")
                 .Register(registry);
        metrics->record_failures_ =
            &prometheus::BuildCounter()
                 .Name("firmware_updater_record_failures_total")
                 .Help("Updated units whose record line could not be written")
                 .Register(registry)
                 .Add({});
        // Bounds are in seconds and inclusive: a run of 37 s falls in the bucket up to 45, and one
        // over 600 s is only in the unbounded last one.
        metrics->duration_ =
            &prometheus::BuildHistogram()
                 .Name("firmware_updater_update_duration_seconds")
                 .Help("Wall time of the runs that updated their unit")
                 .Register(registry)
                 .Add({}, prometheus::Histogram::BucketBoundaries{2, 5, 10, 15, 20, 30, 45, 60, 90,
                                                                  120, 180, 300, 600});
        auto& labelled = prometheus::BuildCounter()
                             .Name("firmware_updater_labelled_runs_total")
                             .Help(
                                 "Units whose run was labelled again (updated before) or "
                                 "retry (the automatic retry)")
                             .Register(registry);
        metrics->again_ = &labelled.Add({{"label", "again"}});
        metrics->retry_ = &labelled.Add({{"label", "retry"}});
        metrics->last_update_ =
            &prometheus::BuildGauge()
                 .Name("firmware_updater_last_update_timestamp_seconds")
                 .Help(
                     "When this process last updated a unit, in seconds since the epoch; 0 "
                     "before its first")
                 .Register(registry)
                 .Add({});
        metrics->running_ = &prometheus::BuildGauge()
                                 .Name("firmware_updater_runs_in_progress")
                                 .Help("Runs going now")
                                 .Register(registry)
                                 .Add({});
        metrics->present_ =
            &prometheus::BuildGauge()
                 .Name("firmware_updater_units_present")
                 .Help("Sockets with a device on them (until the socket is free again)")
                 .Register(registry)
                 .Add({});
        auto& sockets = prometheus::BuildGauge()
                            .Name("firmware_updater_sockets")
                            .Help("Sockets the station has seen, by state")
                            .Register(registry);
        // The position is the enum's value and the label its name; sockets() relies on the same
        // order.
        for (std::size_t i = 0; i < metrics->sockets_.size(); ++i) {
            metrics->sockets_[i] = &sockets.Add({{"state", name(static_cast<SocketState>(i))}});
        }
        // The facts are in the labels and the value is a constant 1, the usual form for an info
        // metric. It is set once, so no pointer is kept.
        prometheus::BuildGauge()
            .Name("firmware_updater_image_info")
            .Help("The firmware image the program carries")
            .Register(registry)
            .Add({{"md5", image_md5}, {"version", version}})
            .Set(1);
        prometheus::BuildGauge()
            .Name("process_start_time_seconds")
            .Help("Start time of the process since unix epoch in seconds.")
            .Register(registry)
            .Add({})
            .Set(process_start);
        return metrics;
    } catch (const std::exception& e) {
        error = Error::failure(std::string("cannot make the metrics: ") + e.what());
        return nullptr;
    }
}

BoardMetrics::~BoardMetrics() = default;

// Finds the path's series or makes them. The caller must hold mutex_, as by_path_ is read and
// changed here. Null means that the path has no series, and callers must check for it.
BoardMetrics::Socket* BoardMetrics::socket(const std::string& usb_path) {
    const auto it = by_path_.find(usb_path);
    if (it != by_path_.end()) {
        return &it->second;
    }
    // Checked after the lookup, so a path that already has series keeps them once the limit is
    // reached; only new paths are turned away. Entries are not removed when a device leaves, which
    // bounds the series over the life of the process.
    if (by_path_.size() >= socket_series_limit) {
        return nullptr;
    }
    try {
        // Filled before it goes into the map, so an exception halfway leaves no entry with null
        // pointers. A later call can try again, since Add returns the existing series for labels
        // it already has.
        Socket made;
        for (std::size_t i = 0; i < made.units.size(); ++i) {
            made.units[i] = &socket_units_->Add({{"usb_path", usb_path}, {"result", results[i]}});
        }
        made.failures_in_a_row = &socket_failures_->Add({{"usb_path", usb_path}});
        return &by_path_.emplace(usb_path, made).first->second;
    } catch (const std::exception&) {
        return nullptr;  // out of memory: the socket goes without series
    }
}

// Counts the unit in the station's totals first, whatever its socket, so these stay complete for
// paths without series. Only updated units reach the duration histogram and the time of the last
// update.
void BoardMetrics::unit_ended(const std::string& usb_path, const UnitEnd& end) {
    units_[static_cast<std::size_t>(end.unit)]->Increment();
    if (end.unit == Unit::updated) {
        duration_->Observe(end.seconds);
        last_update_->Set(seconds_since_epoch(end.at));
    }
    if (end.again) {
        again_->Increment();
    }
    if (end.retry) {
        retry_->Increment();
    }
    // Needed from here on for by_path_ and kept until the counter is raised.
    std::lock_guard guard(mutex_);
    Socket* s = socket(usb_path);
    if (s == nullptr) {
        over_limit_->Increment();
        return;
    }
    s->units[static_cast<std::size_t>(end.unit)]->Increment();
}

// A path beyond the limit has its count dropped, with nothing added to over_limit_, which counts
// ended units only.
void BoardMetrics::failures_in_a_row(const std::string& usb_path, int count) {
    std::lock_guard guard(mutex_);
    if (Socket* s = socket(usb_path)) {
        s->failures_in_a_row->Set(count);
    }
}

// Works on a set of paths, so a repeated call changes nothing: with two present, taking the same
// one away twice leaves 1.
void BoardMetrics::unit_present(const std::string& usb_path, bool present) {
    std::lock_guard guard(mutex_);
    // Calling socket() on arrival exports the path's series at 0 before its first unit ends. The
    // result is ignored because a path over the limit still counts as present.
    if (present) {
        (void)socket(usb_path);
        present_paths_.insert(usb_path);
    } else {
        present_paths_.erase(usb_path);
    }
    // Set under the lock, so that two calls at once cannot leave the older size in the gauge.
    present_->Set(static_cast<double>(present_paths_.size()));
}

void BoardMetrics::record_failed() {
    record_failures_->Increment();
}

void BoardMetrics::runs_in_progress(int runs) {
    running_->Set(runs);
}

// by_state is indexed by the value of SocketState and holds full counts, not changes. Each state
// is written, zeros too, so one that has emptied does not keep its old number.
void BoardMetrics::sockets(const std::array<int, 8>& by_state) {
    for (std::size_t i = 0; i < sockets_.size(); ++i) {
        sockets_[i]->Set(by_state[i]);
    }
}

std::string BoardMetrics::text() const {
    try {
        return prometheus::TextSerializer().Serialize(registry_->Collect());
    } catch (const std::exception&) {
        return {};  // out of memory: an empty scrape, which Prometheus shows
    }
}

}  // namespace fwu
