/*
 * Builds the text of one monitor report per tick while the flag is set, and a single closing
 * report when it clears. `was_active` carries the flag across ticks, which is how the closing
 * report is sent just once.
 */
#include "server/publish/monitor_excursion.hpp"

#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "core/observer/observer_state.hpp"
#include "core/util/json_writer.hpp"

namespace kv::server {
namespace {

// Read and reset are one atomic step, so a peak stored in between cannot be lost.
double take_peak(std::atomic<std::uint32_t>& word) {
    const float v = std::bit_cast<float>(word.exchange(0, std::memory_order_relaxed));
    return std::isfinite(v) ? static_cast<double>(v) : 0.0;
}

std::string excursion_event(bool active, double l, double r) {
    nlohmann::json event = nlohmann::json::object();
    event["active"] = active;
    event["event"] = "MONITOR_EXCURSION";
    event["l"] = l;
    event["r"] = r;
    return core::write_json(event);
}

}  // namespace

std::optional<std::string> run_monitor_excursion_tick(MonitorExcursionTask& task, core::ObserverState& observer) {
    if (observer.monitor_excursion_active.load(std::memory_order_relaxed) != 0) {
        task.was_active = true;
        const double l = take_peak(observer.monitor_excursion_peak_l);
        const double r = take_peak(observer.monitor_excursion_peak_r);
        return excursion_event(true, l, r);
    }
    if (task.was_active) {
        task.was_active = false;
        // Zeros are sent without taking the peaks, so any left over stay for the next active tick.
        return excursion_event(false, 0.0, 0.0);
    }
    return std::nullopt;
}

}  // namespace kv::server
