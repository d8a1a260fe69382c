// The monitor correction design on the measured fixture room, per latency
// budget and phase mode.
#include <benchmark/benchmark.h>

#include "../../tests/acoustics/correction/golden_room.hpp"
#include "acoustics/correction/monitor_design.hpp"

namespace {

void design_fixture_room(benchmark::State& state) {
    kv::core::MonitorSettings settings = kv::golden_room::settings();
    settings.latency_budget = static_cast<kv::core::LatencyBudget>(state.range(0));
    settings.mode = state.range(1) != 0 ? kv::core::CorrectionMode::LinearPhase : kv::core::CorrectionMode::ZeroLatency;
    const kv::core::RoomProfile profile = kv::golden_room::profile();
    for (auto _ : state) {
        auto out = kv::acoustics::design_monitor_correction(settings, profile, 48000.0);
        if (!out) state.SkipWithError(out.error().c_str());
        benchmark::DoNotOptimize(out);
    }
}

}  // namespace

// Budgets low, medium, high; zero-latency (0) and linear-phase (1).
BENCHMARK(design_fixture_room)
    ->ArgsProduct({{0, 1, 2}, {0, 1}})
    ->ArgNames({"budget", "linear"})
    ->Unit(benchmark::kMillisecond);
