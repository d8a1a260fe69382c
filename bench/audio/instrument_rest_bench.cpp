// A render's rest of the built-in instruments at the client maximum: 64
// synth engines and 4 orchestras of 24 sections and 128 voices, every voice
// having sounded and the transport stopped. The rest runs at the render's
// set-up and again at its Play; its owed part then goes a block at a time.
// Counters (milliseconds of the thread's own time): the longest single
// block of rest work on the audio thread (the request, or one block's
// share), the median and 99th percentile of the blocks' shares, the request
// alone, the Play's rest when nothing sounded since the set-up, the blocks
// the owed part takes, and the whole work done in one go for comparison.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "audio/engine/audio_command.hpp"
#include "audio/engine/instrument_rest.hpp"
#include "audio/engine/render_context.hpp"
#include "audio/engine/render_entry.hpp"
#include "block_bench.hpp"
#include "core/observer/observer_state.hpp"
#include "orchestra/rack/orchestra_rack.hpp"
#include "synth/engine/hyper_engine.hpp"
#include "synth/params/hyper_params.hpp"

namespace {

using namespace kv::audio;

constexpr float kRate = 48000.0F;
constexpr std::uint64_t kFrames = 256;

template <class T>
Owned<T> owned_of(std::unique_ptr<T> p) {
  return Owned<T>(p.release(), kv::core::OwnedDeleter<T>{[](T* q) noexcept { delete q; }});
}

struct RestRig {
  std::shared_ptr<kv::core::ObserverState> observer = kv::core::new_observer_state();
  AudioCommandChannels channels = new_audio_command_channels(observer->refused_commands);
  CollectorChannel collector = new_collector_channel();
  std::unique_ptr<RenderContext> ctx;

  RestRig() {
    RenderHandles handles;
    handles.commands = std::move(channels.receivers);
    handles.observer = observer;
    handles.collector = collector.link;
    ctx = build_render_context(StreamFacts{kRate, 2, false}, std::move(handles));
    std::vector<float> doc(kv::synth::kHyperParamCount);
    for (std::size_t i = 0; i < doc.size(); ++i) doc[i] = kv::synth::hyper_param_default(i);
    doc[1024] = 1.0F;  // 16 voices
    for (int i = 0; i < 64; ++i) {
      ctx->hyper_engines.push_back(
          owned_of(kv::synth::new_hyper_engine("e" + std::to_string(i), kRate, kFrames, doc).engine));
    }
    for (int i = 0; i < 4; ++i) {
      ctx->orchestras.push_back(owned_of(kv::orchestra::new_orchestra_rack(
          "o" + std::to_string(i), kRate, kv::orchestra::kOrchMaxSections, kv::orchestra::kOrchMaxVoices)));
    }
  }

  // Every voice of every instrument starts a note and renders a block,
  // then the stop the render sends before its set-up ends them.
  void sound_everything() {
    for (auto& e : ctx->hyper_engines) {
      for (std::uint8_t k = 0; k < kv::synth::kHyperVoices; ++k) {
        (void)kv::synth::queue_hyper_note_rt(*e, 0, static_cast<std::uint8_t>(40 + k), 0.8F);
      }
      kv::synth::render_hyper_block_rt(*e, kFrames, nullptr);
    }
    for (auto& r : ctx->orchestras) {
      for (std::size_t k = 0; k < kv::orchestra::kOrchMaxVoices; ++k) {
        kv::orchestra::orchestra_note_on_rt(*r, static_cast<std::uint8_t>(k % kv::orchestra::kOrchMaxSections),
                                            static_cast<std::uint8_t>(30 + k % 60), 0.8F);
      }
      kv::orchestra::render_orchestra_block_rt(*r, kFrames);
    }
    for (auto& e : ctx->hyper_engines) kv::synth::release_all_hyper_rt(*e);
    for (auto& r : ctx->orchestras) kv::orchestra::reset_orchestra_rt(*r);
  }
};

double ms_since(double t0) { return kv::bench::thread_ms() - t0; }

void BM_RenderRestAtClientMaximum(benchmark::State& state) {
  RestRig rig;
  double longest = 0.0;
  double request = 0.0;
  double play = 0.0;
  double blocks = 0.0;
  double whole = 0.0;
  std::vector<double> shares;  // every block's share, over all iterations
  for (auto _ : state) {
    state.PauseTiming();
    rig.sound_everything();
    state.ResumeTiming();
    // The set-up: the request, then the blocks' shares until nothing is owed.
    auto t0 = kv::bench::thread_ms();
    rest_instruments_rt(*rig.ctx);
    const double req = ms_since(t0);
    double worst = req;
    std::uint64_t n = 0;
    for (bool done = false; !done; ++n) {
      t0 = kv::bench::thread_ms();
      done = continue_instrument_rest_rt(*rig.ctx);
      const double d = ms_since(t0);
      shares.push_back(d);
      worst = std::max(worst, d);
    }
    // The Play: nothing sounded since the set-up.
    t0 = kv::bench::thread_ms();
    rest_instruments_rt(*rig.ctx);
    const bool nothing_owed = continue_instrument_rest_rt(*rig.ctx);
    const double at_play = ms_since(t0);
    benchmark::DoNotOptimize(nothing_owed);
    worst = std::max(worst, at_play);
    longest = std::max(longest, worst);
    request = std::max(request, req);
    play = std::max(play, at_play);
    blocks = static_cast<double>(n);
    // The same work in one go, as a single block would have to do it.
    state.PauseTiming();
    rig.sound_everything();
    state.ResumeTiming();
    t0 = kv::bench::thread_ms();
    rest_instruments_rt(*rig.ctx);
    (void)continue_instrument_rest_rt(*rig.ctx, UINT32_MAX);
    whole = std::max(whole, ms_since(t0));
  }
  std::sort(shares.begin(), shares.end());
  state.counters["longest_block_ms"] = longest;
  state.counters["median_share_ms"] = shares.empty() ? 0.0 : shares[shares.size() / 2];
  state.counters["p99_share_ms"] = shares.empty() ? 0.0 : shares[shares.size() * 99 / 100];
  state.counters["request_ms"] = request;
  state.counters["play_rest_ms"] = play;
  state.counters["owed_blocks"] = blocks;
  state.counters["whole_in_one_block_ms"] = whole;
}
BENCHMARK(BM_RenderRestAtClientMaximum)->Unit(benchmark::kMillisecond)->Iterations(8);

}  // namespace
