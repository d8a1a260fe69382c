// The real-time guard over the built-in synth's road: live notes, patch
// changes, 32 voices of each timbre sounding for 1,000 blocks, stealing and
// a full live-note queue, all through the render entry on a thread marked
// real-time. Any allocation or free there aborts the guard build.
#include <gtest/gtest.h>

#include <optional>

#include "audio/engine/live_notes.hpp"
#include "audio/engine/rt_guard.hpp"
#include "audio/instruments/synth_voices.hpp"
#include "core/util/engine_clock.hpp"
#include "render_harness.hpp"

namespace kv::audio {
namespace {

using testing::RenderHarness;

AudioCommand live_on(std::uint8_t note, double arrival_ms, const std::optional<SynthPatch>& patch) {
  LiveNoteEvent e;
  e.arrival_ms = arrival_ms;
  e.is_on = 1;
  e.note = note;
  e.velocity = 100;
  if (patch) {
    e.has_voice_patch = 1;
    e.voice_patch = *patch;
  }
  return AudioCommand(AudioCommand::LiveNoteOn{e});
}

std::size_t synth_guard_sounding(const RenderContext& ctx) {
  std::size_t n = 0;
  for (const SynthVoice& v : ctx.synth.voices) n += v.active ? 1 : 0;
  return n;
}

TEST(SynthRealTimeGuard, VoicesQueueAndPatchesRenderWithoutAllocating) {
  if (!rt_guard_enabled()) GTEST_SKIP() << "built without KV_RT_GUARD";
  struct Case {
    const char* name;
    std::optional<SynthPatch> patch;  // none: the global patch
  };
  const Case cases[] = {
      {"global patch", std::nullopt},
      {"subtractive", synth_patch_with_params("synth", {{"sub_level", 0.5}, {"drive", 0.6}})},
      {"fm", synth_patch_for_voice("synth-fm")},
      {"wavetable", synth_patch_for_voice("synth-wt")},
      {"plucked string", synth_patch_for_voice("synth-ks")},
      {"granular, 24 grains",
       synth_patch_with_params("synth-gran", {{"grain_density", 120}, {"grain_ms", 500}, {"filter_env_peak", 4}})},
  };
  for (const Case& c : cases) {
    RenderHarness h(48000.0F, 2, /*playing=*/false, 512);
    SynthParams params;
    params.lfo_dest = 1;
    params.lfo_depth = 0.5F;
    ASSERT_TRUE(try_send_cmd(h.senders(), AudioCommand(AudioCommand::SetSynthPatch{params}))) << c.name;
    for (std::uint8_t n = 0; n < 32; ++n) {
      ASSERT_TRUE(try_send_cmd(h.senders(), live_on(static_cast<std::uint8_t>(40 + n), -1.0, c.patch))) << c.name;
    }
    h.render(128);
    ASSERT_EQ(synth_guard_sounding(*h.ctx), 32U) << c.name;
    std::uint32_t grains = 0;
    for (int b = 0; b < 1000; ++b) h.render(128);
    for (const SynthVoice& v : h.ctx->synth.voices) grains = std::max(grains, v.grain_count);
    if (c.patch && c.patch->timbre == 4) {
      EXPECT_EQ(grains, kSynthGrains) << c.name;
    }
    // Stealing: eight more notes on a full pool.
    for (std::uint8_t n = 0; n < 8; ++n) {
      ASSERT_TRUE(try_send_cmd(h.senders(), live_on(static_cast<std::uint8_t>(90 + n), -1.0, c.patch))) << c.name;
    }
    h.render(128);
    EXPECT_EQ(synth_guard_sounding(*h.ctx), 32U) << c.name;
    // A full queue: 129 events waiting for their time flush 128. They take
    // three blocks to arrive (64 commands a block), and they wait only
    // while they fall due within the queue's 60 ms horizon: a try whose
    // three blocks took the machine longer than that (the engine clock
    // tells) saw them fall due and proves nothing, so it is made again.
    const double block_ms = 128.0 * 1000.0 / 48000.0;
    bool judged = false;
    for (int attempt = 0; attempt < 100 && !judged; ++attempt) {
      const double soon = core::engine_clock_ms() + 50.0;
      for (int i = 0; i < 129; ++i) {
        ASSERT_TRUE(try_send_cmd(h.senders(), live_on(static_cast<std::uint8_t>(i % 100), soon, c.patch)))
            << c.name;
      }
      const std::uint64_t before = h.ctx->synth.note_counter;
      for (int b = 0; b < 3; ++b) h.render(128);
      if (core::engine_clock_ms() + block_ms < soon + kLiveNoteDelayMs) {
        judged = true;
        EXPECT_EQ(h.ctx->live_note_count, 1U) << c.name;
        EXPECT_GE(h.ctx->synth.note_counter - before, 128U) << c.name;
      }
      // The one left plays once the engine clock reaches its time.
      const double give_up = core::engine_clock_ms() + 30000.0;
      while (h.ctx->live_note_count > 0 && core::engine_clock_ms() < give_up) h.render(128);
      EXPECT_EQ(h.ctx->live_note_count, 0U) << c.name;
    }
    EXPECT_TRUE(judged) << c.name << ": no try rendered three blocks within 50 ms";
    for (float s : h.buffer) ASSERT_TRUE(std::isfinite(s)) << c.name;
  }
}

}  // namespace
}  // namespace kv::audio
