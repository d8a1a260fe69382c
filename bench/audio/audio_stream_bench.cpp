// CPU use of an idle engine stream: the render entry running on the virtual
// output device at 48 kHz (256-frame driver blocks, transport stopped) for
// 10 s; reported as percent of one core (user + system time of the process
// over wall time).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <thread>

#include "audio/engine/audio_command.hpp"
#include "audio/engine/stream_builder.hpp"
#include "audio/engine/viz_frame.hpp"
#include "core/observer/observer_state.hpp"
#include "core/session/session_state.hpp"
#include "platform/audio/virtual_device.hpp"

namespace {

// Measures what the engine costs while it has nothing to play. The benchmark installs a virtual
// host, builds the shared state the render entry takes, and runs that entry on a thread of its
// own. Once the observer reports ready, it compares the CPU time of the whole process with wall
// time across a sleep, then raises the stop flag, unparks and joins.
double cpu_secs() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void BM_IdleStreamCpu(benchmark::State& state) {
    using namespace kv::audio;
    kv::platform::VirtualHostOptions ho;
    kv::platform::set_audio_hosts_for_testing(std::vector<std::shared_ptr<kv::platform::AudioHostApi>>{
        std::make_shared<kv::platform::VirtualHost>(
            ho, std::vector<std::shared_ptr<kv::platform::VirtualDevice>>{
                    std::make_shared<kv::platform::VirtualDevice>()})});
    auto session = kv::core::new_session_state();
    auto observer = kv::core::new_observer_state();
    auto capture = new_input_capture(nullptr);
    auto parker = std::make_shared<ThreadParker>();
    auto channels = new_audio_command_channels(observer->refused_commands);
    auto collector = new_collector_channel();
    auto viz = new_viz_channels();
    RenderHandles handles;
    handles.commands = std::move(channels.receivers);
    handles.observer = observer;
    handles.collector = collector.link;
    handles.viz = std::move(viz.link);
    double pct = 0.0;
    for (auto _ : state) {
        // The lambda captures locals by reference, so the join below must come before they go out
        // of scope.
        std::thread t([&] { (void)build_and_run_streams(StreamBuildInputs{session, observer, capture, parker}, handles); });
        while (observer->ready.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // Read only after ready is set, which keeps the stream setup before that point out of the
        // figure.
        const double c0 = cpu_secs();
        const auto w0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(10));
        const double c1 = cpu_secs();
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
        // The flag goes up before the unpark, so a woken thread already finds the stop request.
        observer->stop_requested.store(1);
        parker->unpark();
        t.join();
        // For example, 0.2 s of CPU time over 10 s of wall time gives 2 percent.
        pct = (c1 - c0) / wall * 100.0;
    }
    state.counters["cpu_pct_of_core"] = pct;
    kv::platform::set_audio_hosts_for_testing(std::nullopt);
}
// One iteration only: the loop never clears ready or stop_requested, so a second pass would start
// with both still set.
BENCHMARK(BM_IdleStreamCpu)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
