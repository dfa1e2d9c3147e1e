#include "board/board_metrics.h"

#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <exception>

#include "board/board_state.h"

namespace fwu {

std::unique_ptr<BoardMetrics> BoardMetrics::make(const std::string& image_md5,
                                                 const std::string& version, Error& error) {
    // prometheus-cpp tells a refused name or label by an exception: it stops here.
    try {
        std::unique_ptr<BoardMetrics> metrics(new BoardMetrics());
        metrics->registry_ = std::make_shared<prometheus::Registry>();
        prometheus::Registry& registry = *metrics->registry_;
        auto& units = prometheus::BuildCounter()
                          .Name("firmware_updater_units_total")
                          .Help("Units whose run ended, by result (runs that met a device)")
                          .Register(registry);
        const char* results[] = {"updated", "failed", "interrupted"};
        for (std::size_t i = 0; i < metrics->units_.size(); ++i) {
            metrics->units_[i] = &units.Add({{"result", results[i]}});
        }
        metrics->record_failures_ =
            &prometheus::BuildCounter()
                 .Name("firmware_updater_record_failures_total")
                 .Help("Updated units whose record line could not be written")
                 .Register(registry)
                 .Add({});
        metrics->duration_ =
            &prometheus::BuildHistogram()
                 .Name("firmware_updater_update_duration_seconds")
                 .Help("Wall time of the runs that updated their unit")
                 .Register(registry)
                 .Add({}, prometheus::Histogram::BucketBoundaries{30, 60, 90, 120, 180, 300, 600});
        metrics->running_ = &prometheus::BuildGauge()
                                 .Name("firmware_updater_runs_in_progress")
                                 .Help("Runs going now")
                                 .Register(registry)
                                 .Add({});
        auto& sockets = prometheus::BuildGauge()
                            .Name("firmware_updater_sockets")
                            .Help("Sockets the station has seen, by state")
                            .Register(registry);
        for (std::size_t i = 0; i < metrics->sockets_.size(); ++i) {
            metrics->sockets_[i] = &sockets.Add({{"state", name(static_cast<SocketState>(i))}});
        }
        prometheus::BuildGauge()
            .Name("firmware_updater_image_info")
            .Help("The firmware image the program carries")
            .Register(registry)
            .Add({{"md5", image_md5}, {"version", version}})
            .Set(1);
        return metrics;
    } catch (const std::exception& e) {
        error = Error::failure(std::string("cannot make the metrics: ") + e.what());
        return nullptr;
    }
}

BoardMetrics::~BoardMetrics() = default;

void BoardMetrics::unit_ended(Unit unit, double seconds) {
    units_[static_cast<std::size_t>(unit)]->Increment();
    if (unit == Unit::updated) {
        duration_->Observe(seconds);
    }
}

void BoardMetrics::record_failed() {
    record_failures_->Increment();
}

void BoardMetrics::runs_in_progress(int runs) {
    running_->Set(runs);
}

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
