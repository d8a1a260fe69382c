// The VST3 host path with the gain test bundle, 32 to 4096 frames: the
// plug-in's `process` called directly with a prepared ProcessData, the same
// call through the deadline-bounded hand-over, and the insert object (which
// makes its call through that hand-over).
// "p50_us" and "p99_us" are per-call times. Then the per-block parameter
// changes built from 128 queued changes.
#include <benchmark/benchmark.h>

#include "plugin_call_bench.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include "plugins/plugin_call_runner.hpp"
#include "plugins/vst3_host.hpp"
#include "plugins/vst3_instance.hpp"

namespace {

using namespace kv::plugins;
using namespace kv::plugins::vst3abi;
using Clock = std::chrono::steady_clock;

// Given both to the loader and to the direct call's process context, so the two agree on the
// sample rate.
constexpr double kRate = 48000.0;

// The function-local static loads the bundle on the first call and hands the same instance to
// every later caller, so all the plug-in benchmarks below share one plug-in and its state. A
// failed load aborts the whole run, as there is no benchmark state here to report an error
// through.
const LoadedVst3& gain_plugin() {
  static const LoadedVst3 loaded = [] {
    auto l = load_vst3(std::string(KV_BENCH_VST3_DIR) + "/KvBenchGain.vst3", "", kRate, false);
    if (!l) std::abort();
    // Set inside the initializer, so it happens once, before any benchmark can see the plug-in.
    set_vst3_param(*l->instance, *l->params, 0, 0.5);
    return std::move(*l);
  }();
  return loaded;
}

using kv::bench::per_call_counters;

std::vector<float> signal(std::uint32_t n, float scale) { return kv::bench::plugin_signal(n, scale); }

// The baseline: everything `process` needs is prepared once before the loop, so an iteration holds
// just the virtual call on the same buffers.
void BM_Vst3ProcessDirect(benchmark::State& state) {
  const auto frames = static_cast<std::uint32_t>(state.range(0));
  const LoadedVst3& loaded = gain_plugin();
  auto in_l = signal(frames, 0.5F), in_r = signal(frames, 0.25F);
  std::vector<float> out_l(frames), out_r(frames);
  float* ins[2] = {in_l.data(), in_r.data()};
  float* outs[2] = {out_l.data(), out_r.data()};
  // Two channels with no silence flag set, so both are declared to carry signal. The bus holds
  // just pointers into the vectors above, which must not be resized afterwards.
  AudioBusBuffers in{2, 0, ins};
  AudioBusBuffers out{2, 0, outs};
  Vst3EventList events;
  ProcessContext context{};
  context.sampleRate = kRate;
  context.tempo = 120.0;
  ProcessData data{};
  data.numSamples = static_cast<std::int32_t>(frames);
  data.numInputs = 1;
  data.numOutputs = 1;
  data.inputs = &in;
  data.outputs = &out;
  data.inputEvents = &events;
  data.processContext = &context;
  IAudioProcessor* processor = loaded.instance->processor;
  for (auto _ : state) {
    benchmark::DoNotOptimize(processor->process(data));
    // Makes the compiler treat the output buffers as read, so it cannot drop writes to them.
    benchmark::ClobberMemory();
  }
}

// Packs the two pointers into the single `void*` that the hand-over passes to its callback. It
// owns neither.
struct DirectCall {
  IAudioProcessor* processor;
  ProcessData* data;
};
void direct_call(void* context) noexcept {
  auto* c = static_cast<DirectCall*>(context);
  benchmark::DoNotOptimize(c->processor->process(*c->data));
}

// The same prepared call made through the deadline-bounded hand-over alone.
void BM_Vst3DeadlineCall(benchmark::State& state) {
  const auto frames = static_cast<std::uint32_t>(state.range(0));
  const LoadedVst3& loaded = gain_plugin();
  // Fetched before the loop, so any setup stays out of the timings.
  PluginCallPool& pool = ensure_plugin_call_pool();
  auto in_l = signal(frames, 0.5F), in_r = signal(frames, 0.25F);
  std::vector<float> out_l(frames), out_r(frames);
  float* ins[2] = {in_l.data(), in_r.data()};
  float* outs[2] = {out_l.data(), out_r.data()};
  AudioBusBuffers in{2, 0, ins};
  AudioBusBuffers out{2, 0, outs};
  Vst3EventList events;
  ProcessContext context{};
  ProcessData data{};
  data.numSamples = static_cast<std::int32_t>(frames);
  data.numInputs = 1;
  data.numOutputs = 1;
  data.inputs = &in;
  data.outputs = &out;
  data.inputEvents = &events;
  data.processContext = &context;
  DirectCall call{loaded.instance->processor, &data};
  std::vector<double> us;
  // Room for 1,048,576 times, so recording never reallocates inside the loop. Once that is full,
  // calls still run but are no longer recorded.
  us.reserve(1 << 20);
  PluginCallTicket late;  // a call past its deadline: the next one waits for it
  for (auto _ : state) {
    // An empty ticket skips the poll. While an earlier call still runs, the iteration ends here
    // without a sample, because a second call would use the same `data` and buffers at the same
    // time.
    if (late && poll_plugin_call_rt(late) == PluginCallState::Running) continue;
    const auto t0 = Clock::now();
    // The deadline is a point in time, 50 ms after the same `t0` the sample is measured from.
    benchmark::DoNotOptimize(
        run_plugin_call_rt(pool, &direct_call, &call, t0 + std::chrono::milliseconds(50), late));
    const auto t1 = Clock::now();
    if (us.size() < us.capacity()) us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  per_call_counters(state, us);
}

void BM_Vst3InsertObject(benchmark::State& state) {
  const auto frames = static_cast<std::uint32_t>(state.range(0));
  // Built before the loop from the shared plug-in, so creating the insert is not timed.
  kv::core::Owned<PluginInsert> insert = make_vst3_insert(gain_plugin());
  auto l = signal(frames, 0.5F), r = signal(frames, 0.25F);
  std::vector<double> us;
  us.reserve(1 << 20);
  for (auto _ : state) {
    const auto t0 = Clock::now();
    // One pointer per channel and no separate outputs, unlike the prepared ProcessData above.
    insert->process(l.data(), r.data(), frames);
    const auto t1 = Clock::now();
    if (us.size() < us.capacity()) us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    benchmark::ClobberMemory();
  }
  per_call_counters(state, us);
}

// 128 changes queued, then the block built from them; the queueing alone
// is measured next, so the difference is the block's cost.
void BM_Vst3QueueAndBuild128Changes(benchmark::State& state) {
  ParamQueue queue(kVst3ParamQueueCapacity);
  Vst3ParamChanges changes;
  for (auto _ : state) {
    // The factor spreads the ids (0, 7919, 15838, up to 1005713), so all 128 differ and no two
    // changes address the same parameter.
    for (std::uint32_t id = 0; id < 128; ++id) push_param_change(queue, {id * 7919u, 0.5});
    benchmark::DoNotOptimize(changes.fill_rt(queue));
  }
}

void BM_Vst3QueueAndDrain128Changes(benchmark::State& state) {
  ParamQueue queue(kVst3ParamQueueCapacity);
  for (auto _ : state) {
    // The same pushes as in the build case, then popped until the queue is empty, so each
    // iteration starts from an empty queue.
    for (std::uint32_t id = 0; id < 128; ++id) push_param_change(queue, {id * 7919u, 0.5});
    while (auto c = queue.try_pop()) benchmark::DoNotOptimize(c);
  }
}

BENCHMARK(BM_Vst3ProcessDirect)->Arg(32)->Arg(128)->Arg(512)->Arg(4096)->Unit(benchmark::kMicrosecond);
// Wall time, because the call can run on another thread, whose work this thread's CPU time would
// miss.
BENCHMARK(BM_Vst3DeadlineCall)->Arg(32)->Arg(128)->Arg(512)->Arg(4096)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Vst3InsertObject)->Arg(32)->Arg(128)->Arg(512)->Arg(4096)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Vst3QueueAndBuild128Changes)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Vst3QueueAndDrain128Changes)->Unit(benchmark::kMicrosecond);

}  // namespace
