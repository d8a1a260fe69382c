// The measurement stage per 128-frame block with a microphone and a
// reference input: "rt_percent" is its share of the block's real time.
#include <benchmark/benchmark.h>

#include <memory>
#include <span>
#include <vector>

#include "audio/engine/input_capture.hpp"
#include "audio/engine/measurement_capture.hpp"
#include "audio/engine/render_context.hpp"
#include "audio/engine/render_entry.hpp"
#include "audio/engine/render_stages.hpp"
#include "audio/engine/retired_object.hpp"
#include "audio/engine/viz_frame.hpp"
#include "block_bench.hpp"
#include "core/observer/observer_state.hpp"

namespace {

void BM_MeasurementStageStereoCapture(benchmark::State& state) {
  using namespace kv::audio;
  auto observer = kv::core::new_observer_state();
  auto channels = new_audio_command_channels(observer->refused_commands);
  auto collector = new_collector_channel();
  RenderHandles handles;
  handles.commands = std::move(channels.receivers);
  handles.observer = observer;
  handles.collector = collector.link;
  auto ctx = build_render_context(StreamFacts{kv::bench::kRate, 2, false}, std::move(handles));
  auto capture = new_input_capture(nullptr);
  capture->channel_count.store(2);
  capture->capture_open.store(1);
  ctx->capture = capture;
  // Long enough never to finish within a run of the benchmark.
  auto built = build_measurement_capture(std::vector<float>(48000 * 120, 0.25F), 48000,
                                         {.mic = 0, .out = 1, .ref = 1});
  auto run = *built;
  run->state.store(MeasurementState::Playing);
  ctx->measurement = make_owned<MeasurementIo>(MeasurementIo{run});
  std::vector<float> out(kv::bench::kFrames * 2, 0.0F);
  const std::vector<float> input = kv::bench::noise(3);
  std::vector<float> frame(kv::bench::kFrames * 2);
  for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = input[i];
  (void)push_input_samples_rt(*capture, frame.data(), frame.size());
  auto& ring = capture->rings->input_ring;
  run->play_pos.store(1);  // past the first block's discard
  for (auto _ : state) {
    run_measurement_stage_rt(*ctx, std::span<float>(out), static_cast<std::uint32_t>(kv::bench::kFrames));
    benchmark::DoNotOptimize(out.data());
    // The same input block again and an emptied capture ring: a few
    // atomic stores beside the stage's work.
    ring.read_pos.store(ring.read_pos.load() - frame.size());
    run->capture_read.store(run->capture_write.load());
    if (run->play_pos.load() + kv::bench::kFrames >= run->sweep.size()) run->play_pos.store(1);
  }
  kv::bench::set_counters(state);
}
BENCHMARK(BM_MeasurementStageStereoCapture);

}  // namespace
