// Callback timing of the virtual output device at 48 kHz: how late each
// callback starts after its deadline (p50, p99 and max, microseconds), over
// a 10 s run per block size. The callback itself does nothing, so the
// numbers are the clock thread's own wake-up jitter.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/audio/virtual_device.hpp"

namespace {

using kv::platform::StreamBuffer;
using kv::platform::StreamTiming;

constexpr double kRunSecs = 10.0;

double nanos(const kv::platform::StreamInstant& i) {
    return static_cast<double>(i.secs) * 1e9 + static_cast<double>(i.nanos);
}

void BM_VirtualDeviceJitter(benchmark::State& state) {
    const auto frames = static_cast<std::uint32_t>(state.range(0));
    const double period_ns = static_cast<double>(frames) * 1e9 / 48000.0;
    std::vector<double> late_us;
    late_us.reserve(static_cast<std::size_t>(kRunSecs * 48000.0 / frames) + 64);
    std::atomic<bool> collecting{true};
    for (auto _ : state) {
        auto dev = std::make_shared<kv::platform::VirtualDevice>();
        auto stream = dev->build_output_stream(
            kv::platform::StreamConfig{2, 48000, frames}, kv::platform::StreamSampleType::F32,
            [&](const StreamBuffer&, const StreamTiming& t) {
                // io is the deadline plus one period (when the block plays).
                if (collecting.load(std::memory_order_relaxed) && late_us.size() < late_us.capacity()) {
                    late_us.push_back((nanos(t.callback) - (nanos(t.io) - period_ns)) / 1000.0);
                }
            },
            nullptr);
        if (!stream || !(*stream)->play()) {
            state.SkipWithError("virtual device did not start");
            return;
        }
        std::this_thread::sleep_for(std::chrono::duration<double>(kRunSecs));
        collecting.store(false);
        stream->reset();
    }
    std::sort(late_us.begin(), late_us.end());
    auto pct = [&](double p) { return late_us[static_cast<std::size_t>(p * static_cast<double>(late_us.size() - 1))]; };
    state.counters["callbacks"] = static_cast<double>(late_us.size());
    state.counters["p50_us"] = pct(0.50);
    state.counters["p99_us"] = pct(0.99);
    state.counters["max_us"] = late_us.back();
}
BENCHMARK(BM_VirtualDeviceJitter)->Arg(64)->Arg(128)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
