// One render entry call with the stages that exist, at 64, 128 and 512
// frames; a full session block (64 tracks over 4 buses into the master, the
// safety limiter on, the device output through the control room); and
// command throughput through both channels.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "audio/engine/audio_command.hpp"
#include "audio/engine/render_context.hpp"
#include "audio/engine/render_entry.hpp"
#include "audio/engine/retired_object.hpp"
#include "audio/engine/viz_frame.hpp"
#include "audio/mixer/clips/clip_playback.hpp"
#include "audio/mixer/mixer_topology.hpp"
#include "core/observer/observer_state.hpp"

namespace {

using namespace kv::audio;

constexpr float kRate = 48000.0F;

struct Rig {
  std::shared_ptr<kv::core::ObserverState> observer = kv::core::new_observer_state();
  AudioCommandChannels channels = new_audio_command_channels(observer->refused_commands);
  CollectorChannel collector = new_collector_channel();
  VizChannels viz = new_viz_channels();
  std::unique_ptr<RenderContext> ctx;

  Rig() {
    observer->playing_flag.store(1);
    RenderHandles handles;
    handles.commands = std::move(channels.receivers);
    handles.observer = observer;
    handles.collector = collector.link;
    handles.viz = std::move(viz.link);
    ctx = build_render_context(StreamFacts{kRate, 2, false}, std::move(handles));
  }

  // Plays the pump's part without a thread: frames go straight back.
  void recycle_viz() {
    while (auto b = viz.pump.frames.try_recv()) (void)viz.pump.free_buffers.try_send(std::move(*b));
  }
};

void BM_RenderBlock(benchmark::State& state) {
  Rig rig;
  const auto frames = static_cast<std::uint64_t>(state.range(0));
  std::vector<float> out(frames * 2);
  for (auto _ : state) {
    render_output_block_rt(*rig.ctx, out.data(), out.size(), CallbackTiming{});
    benchmark::DoNotOptimize(out.data());
    rig.recycle_viz();  // a few atomic loads unless a frame is waiting
  }
  const double block_secs = static_cast<double>(frames) / kRate;
  // Seconds of audio rendered per second of CPU: the budget share of one
  // block is its inverse.
  state.counters["realtime_x"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * block_secs, benchmark::Counter::kIsRate);
  state.counters["budget_us"] = block_secs * 1e6;
}
BENCHMARK(BM_RenderBlock)->Arg(64)->Arg(128)->Arg(512);

// An idle engine's block: the native output owned, the transport stopped,
// nothing sounding, after the output's fade-in and the control room's rings
// have gone quiet. Arg 1 is 1 with the settled paths, 0 for the full render
// of the same silence (the figure before they existed).
void BM_IdleBlock(benchmark::State& state) {
  Rig rig;
  const auto frames = static_cast<std::uint64_t>(state.range(0));
  rig.observer->native_output_owned.store(1);
  (void)try_send_cmd(rig.channels.senders, AudioCommand::Stop{});
  rig.ctx->settled_fast_paths = state.range(1) != 0;
  std::vector<float> out(frames * 2);
  for (int i = 0; i < 200; ++i) {
    render_output_block_rt(*rig.ctx, out.data(), out.size(), CallbackTiming{});
    rig.recycle_viz();
  }
  for (auto _ : state) {
    render_output_block_rt(*rig.ctx, out.data(), out.size(), CallbackTiming{});
    benchmark::DoNotOptimize(out.data());
    rig.recycle_viz();
  }
  const double block_secs = static_cast<double>(frames) / kRate;
  state.counters["rt_share"] = benchmark::Counter(static_cast<double>(state.iterations()) * block_secs,
                                                  benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_IdleBlock)->ArgNames({"frames", "settled"})->ArgsProduct({{128, 256}, {0, 1}});

// A decoded stereo asset: a minute of a sine, long enough that every clip
// sounds for the whole measurement.
SharedDecodedAudio sine_asset(float hz) {
  constexpr std::size_t kFrames = 48000 * 60;
  std::vector<float> samples(kFrames * 2);
  for (std::size_t i = 0; i < kFrames; ++i) {
    samples[2 * i] = samples[2 * i + 1] =
        0.05F * std::sin(2.0F * std::numbers::pi_v<float> * hz * static_cast<float>(i) / kRate);
  }
  return make_decoded_audio(std::move(samples), 48000, 2);
}

// 64 tracks, each playing an audio clip, spread over 4 buses into the
// master (empty master chain), the transport playing, the safety limiter on,
// the native output owned.
void BM_FullSessionBlock(benchmark::State& state) {
  Rig rig;
  const auto frames = static_cast<std::uint64_t>(state.range(0));
  rig.observer->native_output_owned.store(1);
  std::vector<kv::core::Track> tracks;
  for (int b = 0; b < 4; ++b) {
    kv::core::Track bus;
    bus.id = "Bus" + std::to_string(b);
    bus.kind = "bus";
    bus.fader = 1.0;
    tracks.push_back(bus);
  }
  for (int i = 0; i < 64; ++i) {
    kv::core::Track t;
    t.id = "T" + std::to_string(i);
    t.kind = "audio";
    t.fader = 0.8;
    t.pan = -0.6 + 0.02 * static_cast<double>(i);
    t.output_id = "Bus" + std::to_string(i % 4);
    tracks.push_back(t);
  }
  auto clips = make_owned<ClipPlayerList>();
  const SharedDecodedAudio asset = sine_asset(220.0F);
  for (int i = 0; i < 64; ++i) {
    AudioClipPlayer clip;
    clip.track_id = "T" + std::to_string(i);
    clip.source = asset;
    clip.source_offset_secs = 0.01 * static_cast<double>(i);
    clip.length_beats = 110.0;  // 55 s at 120 bpm
    clips->players.push_back(std::move(clip));
  }
  auto active = make_active_clip_storage(*clips);
  (void)try_send_cmd(rig.channels.senders,
                     AudioCommand::InstallMixerTopology{build_mixer_topology(tracks, 48000).topology});
  (void)try_send_cmd(rig.channels.senders, AudioCommand::InstallClipPlayers{std::move(clips), std::move(active)});
  (void)try_send_cmd(rig.channels.senders, AudioCommand::SetSafetyLock{true});
  (void)try_send_cmd(rig.channels.senders, AudioCommand::Play{});
  std::vector<float> out(frames * 2);
  for (auto _ : state) {
    render_output_block_rt(*rig.ctx, out.data(), out.size(), CallbackTiming{});
    benchmark::DoNotOptimize(out.data());
    rig.recycle_viz();
  }
  const double block_secs = static_cast<double>(frames) / kRate;
  // CPU seconds per second of audio: the share of one core's real-time budget.
  state.counters["rt_share"] = benchmark::Counter(static_cast<double>(state.iterations()) * block_secs,
                                                  benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  // The last block's loudest sample, to show the session really sounded.
  float peak = 0.0F;
  for (float v : out) peak = std::max(peak, std::abs(v));
  state.counters["out_peak"] = peak;
  while (rig.collector.receiver.try_recv()) {
  }
}
BENCHMARK(BM_FullSessionBlock)->Arg(128)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Send through try_send_cmd and apply in render blocks: 64 priority and 32
// general commands per block, the most one block applies.
void BM_CommandThroughput(benchmark::State& state) {
  Rig rig;
  std::vector<float> out(64 * 2);
  std::int64_t applied = 0;
  const std::string id = "a-track-id-long-enough-for-the-heap";
  for (auto _ : state) {
    for (int i = 0; i < 64; ++i) (void)try_send_cmd(rig.channels.senders, AudioCommand::Seek{double(i)});
    for (int i = 0; i < 32; ++i) (void)try_send_cmd(rig.channels.senders, AudioCommand::SetFader{id, 0.5F});
    render_output_block_rt(*rig.ctx, out.data(), out.size(), CallbackTiming{});
    applied += 96;
    state.PauseTiming();
    while (rig.collector.receiver.try_recv()) {
    }
    rig.recycle_viz();
    state.ResumeTiming();
  }
  state.counters["commands_per_s"] = benchmark::Counter(static_cast<double>(applied), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CommandThroughput);

}  // namespace
