// A loop start's lane values on the audio side: the render entry cuts its
// passes at the loop wrap, so the wrap's frame plays the held values at
// once (snapped) while every frame before it keeps the level it had,
// whatever the sample rate, block size or where in a block the wrap falls;
// a held set plays once and only for its own loop; a lane value evaluated
// before a wrap, Seek or Play that arrives after it is dropped.
#include "audio/engine/loop_wrap_values.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "audio/engine/render_context.hpp"
#include "audio/mixer/mixer_topology.hpp"
#include "plugins/plugin_seams.hpp"
#include "dc_instrument.hpp"
#include "render_harness.hpp"

namespace kv::audio {
namespace {


// Track "T" plays the constant at fader 1 through a loop [0, 4) beats at
// 120 bpm; the device output's left channel is collected frame by frame.
struct WrapRig {
  explicit WrapRig(float sample_rate) : h(sample_rate) {
    h.observer->native_output_owned.store(1);
    core::Track t;
    t.id = "T";
    t.kind = "audio";
    t.fader = 1.0;
    MixerBuild build = build_mixer_topology(std::vector<core::Track>{t}, static_cast<std::uint32_t>(sample_rate));
    build.topology->rows[row_of(*build.topology, "T")].instrument =
        plugins::make_owned_as<plugins::PluginInstrument, testing::DcInstrument>(0.5F, 0.5F);
    send(AudioCommand::InstallMixerTopology{std::move(build.topology)});
    send(AudioCommand::SetLooping{0.0, 4.0, true});
    // The output fades in, stopped: a quarter of a second.
    for (int b = 0; b < static_cast<int>(sample_rate / 4.0F / 512.0F) + 1; ++b) h.render(512);
    level = h.buffer[2 * 511];
  }
  void send(AudioCommand c) { ASSERT_TRUE(h.senders().general.try_send(std::move(c))); }
  // The loop start's values: the fader at `gain`, snapped.
  void hold(float gain, double start = 0.0, double end = 4.0) {
    auto held = make_owned<LoopStartValues>();
    held->start_beats = start;
    held->end_beats = end;
    held->commands.emplace_back(AudioCommand::SetFader{"T", gain, true});
    send(AudioCommand::SetLoopStartValues{std::move(held)});
  }
  void render(std::uint64_t frames) {
    h.render(frames);
    for (std::uint64_t i = 0; i < frames; ++i) left.push_back(h.buffer[2 * i]);
  }
  float fader() const { return h.ctx->mixer->rows[row_of(*h.ctx->mixer, "T")].fader; }
  testing::RenderHarness h;
  float level = 0.0F;  // the strip's steady level at fader 1
  std::vector<float> left;
};

TEST(LoopWrapValues, TheWrapFramePlaysTheHeldValuesAndTheFramesBeforeItDoNot) {
  struct Case {
    float sample_rate;
    std::uint64_t block;
    std::uint64_t wrap_at;  // frames after Play
  };
  const Case cases[] = {
      {48000.0F, 512, 300},   // inside the first block
      {48000.0F, 512, 1},     // the block's second frame
      {48000.0F, 512, 511},   // the block's last frame
      {48000.0F, 512, 512},   // the next block's first frame
      {48000.0F, 256, 1000},  // a later block
      {44100.0F, 441, 700},
      {96000.0F, 6000, 5000},  // a device block of two passes, the wrap in the second
      {48000.0F, 6000, 4200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.sample_rate) + " Hz, blocks of " + std::to_string(c.block) + ", wrap at " +
                 std::to_string(c.wrap_at));
    WrapRig rig(c.sample_rate);
    ASSERT_GT(rig.level, 0.1F);
    rig.hold(0.25F);
    // Four beats are two seconds: start `wrap_at` frames before the end.
    const double loop_frames = 2.0 * static_cast<double>(c.sample_rate);
    rig.send(AudioCommand::Seek{(loop_frames - static_cast<double>(c.wrap_at)) / loop_frames * 4.0});
    rig.send(AudioCommand::Play{});
    const std::uint64_t blocks = (c.wrap_at + 1000) / c.block + 1;
    for (std::uint64_t b = 0; b < blocks; ++b) rig.render(c.block);
    ASSERT_EQ(rig.h.ctx->transport.loop_wraps, 1U);
    for (std::uint64_t f = 0; f < c.wrap_at; ++f) ASSERT_FLOAT_EQ(rig.left[f], rig.level) << "frame " << f;
    for (std::uint64_t f = c.wrap_at; f < rig.left.size(); ++f) {
      ASSERT_FLOAT_EQ(rig.left[f], rig.level * 0.25F) << "frame " << f;
    }
  }
}

// The values are played at the wrap they were held for: a wrap of another
// loop leaves them, and a later wrap without a new set changes nothing.
TEST(LoopWrapValues, AHeldSetPlaysOnceAndOnlyForItsLoop) {
  WrapRig rig(48000.0F);
  rig.hold(0.25F, 0.0, 8.0);  // held for another loop
  rig.send(AudioCommand::Seek{4.0 - 100.0 / 24000.0});
  rig.send(AudioCommand::Play{});
  rig.render(512);
  EXPECT_EQ(rig.h.ctx->transport.loop_wraps, 1U);
  EXPECT_FLOAT_EQ(rig.fader(), 1.0F);
  EXPECT_NE(rig.h.ctx->loop_start_values, nullptr) << "kept for its own loop";

  rig.hold(0.25F);
  rig.render(512);
  EXPECT_FLOAT_EQ(rig.fader(), 1.0F) << "no wrap yet";
  rig.send(AudioCommand::SetFader{"T", 0.5F, true});
  rig.send(AudioCommand::Seek{4.0 - 100.0 / 24000.0});
  rig.render(512);
  EXPECT_EQ(rig.h.ctx->transport.loop_wraps, 2U);
  EXPECT_FLOAT_EQ(rig.fader(), 0.25F);
  EXPECT_EQ(rig.h.ctx->loop_start_values, nullptr) << "taken by the wrap";

  rig.send(AudioCommand::SetFader{"T", 0.5F, true});
  rig.send(AudioCommand::Seek{4.0 - 100.0 / 24000.0});
  rig.render(512);
  EXPECT_EQ(rig.h.ctx->transport.loop_wraps, 3U);
  EXPECT_FLOAT_EQ(rig.fader(), 0.5F);

  // An empty set takes a held one back.
  rig.hold(0.25F);
  rig.send(AudioCommand::SetLoopStartValues{});
  rig.send(AudioCommand::Seek{4.0 - 100.0 / 24000.0});
  rig.render(512);
  EXPECT_EQ(rig.h.ctx->transport.loop_wraps, 4U);
  EXPECT_FLOAT_EQ(rig.fader(), 0.5F);
}

// Lane values carry the timeline pass they were evaluated in (the pass
// count plus one, 0 for any): one from before the last loop wrap, Seek or
// Play is dropped, with its parts retired, and the count is published with
// the block.
TEST(LoopWrapValues, ALaneValueFromBeforeTheLastWrapSeekOrPlayIsDropped) {
  struct Jump {
    const char* what;
    double from_beats;
    std::function<void(WrapRig&)> make;
    std::uint32_t wraps;
  };
  const Jump jumps[] = {
      {"a loop wrap", 4.0 - 100.0 / 24000.0, [](WrapRig& rig) { rig.render(512); }, 1},
      {"a seek", 1.0,
       [](WrapRig& rig) {
         rig.send(AudioCommand::Seek{2.0});
         rig.render(64);
       },
       0},
      {"a play while playing", 1.0,
       [](WrapRig& rig) {
         rig.send(AudioCommand::Play{});
         rig.render(64);
       },
       0},
  };
  for (const Jump& j : jumps) {
    SCOPED_TRACE(j.what);
    WrapRig rig(48000.0F);
    rig.send(AudioCommand::Seek{j.from_beats});
    rig.send(AudioCommand::Play{});
    rig.render(64);
    const std::uint32_t before = rig.h.ctx->transport.passes;
    j.make(rig);
    ASSERT_EQ(rig.h.ctx->transport.loop_wraps, j.wraps);
    ASSERT_EQ(rig.h.ctx->transport.passes, before + 1);
    EXPECT_EQ(rig.h.observer->timeline_passes.load(), before + 1);
    EXPECT_EQ(rig.h.observer->loop_wraps.load(), j.wraps);
    struct Case {
      std::uint32_t pass;
      float gain;
      bool lands;
    };
    const Case cases[] = {
        {before + 1, 0.125F, false}, {before + 2, 0.25F, true}, {0, 0.375F, true}, {before + 3, 0.5F, false}};
    float fader = rig.fader();
    for (const Case& c : cases) {
      SCOPED_TRACE("pass " + std::to_string(c.pass));
      while (rig.h.collector.receiver.try_recv()) {
      }
      rig.send(AudioCommand::SetFader{
          .track_id = "a-track-id-longer-than-inline-text", .gain = c.gain, .timeline_pass = c.pass});
      rig.send(AudioCommand::SetFader{.track_id = "T", .gain = c.gain, .timeline_pass = c.pass});
      rig.render(64);
      if (c.lands) fader = c.gain;
      EXPECT_FLOAT_EQ(rig.fader(), fader);
      EXPECT_TRUE(rig.h.collector.receiver.try_recv().has_value()) << "the long id is retired";
    }
  }
}

// The cut mirrors the transport: the count of frames before the wrap, or
// the whole pass when the wrap is its first frame or lies beyond it.
TEST(LoopWrapValues, FramesBeforeTheWrapFollowTheTransport) {
  struct Case {
    double seek_frames_before_end;
    bool play;
    bool loop;
    std::uint32_t frames;
    std::uint32_t cut;
  };
  const Case cases[] = {
      {300, true, true, 512, 300}, {0.0, true, true, 512, 512},  {1, true, true, 512, 1},
      {600, true, true, 512, 512}, {300, false, true, 512, 512}, {300, true, false, 512, 512},
      {512, true, true, 512, 512}, {511, true, true, 512, 511},  {2, true, true, 2, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("seek " + std::to_string(c.seek_frames_before_end) + " frames before the end, pass of " +
                 std::to_string(c.frames));
    testing::RenderHarness h;
    ASSERT_TRUE(h.senders().general.try_send(AudioCommand::SetLooping{0.0, 4.0, c.loop}));
    ASSERT_TRUE(h.senders().general.try_send(AudioCommand::Seek{4.0 - c.seek_frames_before_end / 24000.0}));
    if (c.play) {
      ASSERT_TRUE(h.senders().general.try_send(AudioCommand::Play{}));
    }
    h.render(0);
    EXPECT_EQ(frames_before_loop_wrap_rt(*h.ctx, c.frames), c.cut);
  }
}

}  // namespace
}  // namespace kv::audio
