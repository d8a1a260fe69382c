// The whole block path through the render entry: a track's instrument into
// its strip, sends and buses, the master bus with its meters, click and
// safety limiter, and the control room out to the device.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "audio/engine/render_context.hpp"
#include "audio/engine/safety_limiter.hpp"
#include "audio/mixer/clips/clip_playback.hpp"
#include "audio/mixer/mixer_topology.hpp"
#include "plugins/plugin_seams.hpp"
#include "dc_instrument.hpp"
#include "render_harness.hpp"

namespace kv::audio {
namespace {

using testing::RenderHarness;


core::Track main_road_track(std::string id, std::string kind, double fader) {
  core::Track t;
  t.id = std::move(id);
  t.kind = std::move(kind);
  t.fader = fader;
  return t;
}

struct Road {
  explicit Road(const std::vector<core::Track>& tracks, float dc, const char* source = "T") {
    h.observer->native_output_owned.store(1);
    MixerBuild build = build_mixer_topology(tracks, 48000);
    build.topology->rows[row_of(*build.topology, source)].instrument = plugins::make_owned_as<plugins::PluginInstrument, testing::DcInstrument>(dc, dc);
    send(AudioCommand::InstallMixerTopology{std::move(build.topology)});
  }
  void send(AudioCommand c) { ASSERT_TRUE(h.senders().general.try_send(std::move(c))); }
  // Renders `blocks` blocks of 512 frames; returns the last block's frames.
  std::vector<float> run(int blocks) {
    for (int b = 0; b < blocks; ++b) h.render(512);
    return {h.buffer.begin(), h.buffer.begin() + 1024};
  }
  const TrackStrip& master() const { return h.ctx->mixer->rows[h.ctx->mixer->master_row]; }
  RenderHarness h;
};

// A send panned fully right, with the track itself faded out: the device's
// left channel stays silent while the right carries the send.
TEST(MainRoad, SendWithPanOnePutsNothingOnTheLeft) {
  core::Track t = main_road_track("T", "audio", 0.0);
  t.native_sends.push_back({"Rev", 1.0, true, 1.0, false});
  Road road({t, main_road_track("Rev", "return", 1.0)}, 0.25F);
  const auto out = road.run(40);
  for (std::size_t i = 0; i < 512; ++i) {
    EXPECT_EQ(out[2 * i], 0.0F) << i;
    EXPECT_NEAR(out[2 * i + 1], 0.25F, 1e-4F) << i;
  }
}

TEST(MainRoad, TrackReachesTheDeviceAndTheMasterMeters) {
  Road road({main_road_track("T", "audio", 1.0)}, 0.5F);
  const auto out = road.run(40);
  EXPECT_NEAR(out[1022], 0.5F, 1e-4F);
  EXPECT_NEAR(out[1023], 0.5F, 1e-4F);
  EXPECT_NEAR(road.master().meters.peak_l, 0.5F, 1e-4F);
  EXPECT_NEAR(road.master().meters.rms_r, 0.5F, 1e-4F);
}

// With the safety lock on a hot master leaves through the limiter: at the
// ceiling, never above it beyond the dither.
TEST(MainRoad, SafetyLockHoldsAHotMasterAtTheCeiling) {
  Road road({main_road_track("T", "audio", 1.0)}, 1.5F);
  road.send(AudioCommand::SetSafetyLock{true});
  const auto out = road.run(40);
  for (float v : out) {
    EXPECT_LE(v, kSafetyCeiling + 2e-7F);
    EXPECT_GT(v, 0.9F);
  }
  // Off again: the master passes unlimited to the device's clamp.
  road.send(AudioCommand::SetSafetyLock{false});
  const auto open = road.run(4);
  EXPECT_EQ(open[0], 1.0F);
}

// The click joins the master, except while the master itself is captured
// for an export.
TEST(MainRoad, ClickIsLeftOutOfAMasterCapture) {
  for (const bool master_capture : {false, true}) {
    Road road({main_road_track("T", "audio", 1.0)}, 0.0F);
    road.send(AudioCommand::SetMetronome{4.0, 4, 1.0F, true});
    if (master_capture) road.send(AudioCommand::SetCaptureStrip{CaptureTarget{CaptureTarget::Kind::Master, {}}, false});
    road.send(AudioCommand::Play{});
    float peak = 0.0F;
    for (int b = 0; b < 60; ++b) {
      road.h.render(512);
      for (std::size_t i = 0; i < 1024; ++i) peak = std::max(peak, std::abs(road.h.buffer[i]));
    }
    if (master_capture) {
      EXPECT_EQ(peak, 0.0F);
    } else {
      EXPECT_GT(peak, 0.3F);
    }
  }
}

// A fader below 0 is silence, never the track inverted and boosted: from
// the session's topology and from a fader command, with and without the
// phase switch. The strip keeps the value it was given.
TEST(MainRoad, ANegativeFaderIsSilence) {
  struct Case {
    const char* what;
    double topology_fader;
    float command_fader;  // NaN: none sent
    bool phase_invert;
  } const cases[] = {
      {"session fader -5", -5.0, std::nanf(""), false},
      {"fader command -5", 1.0, -5.0F, false},
      {"fader command -5, phase inverted", 1.0, -5.0F, true},
      {"fader command -0.001", 1.0, -0.001F, false},
  };
  for (const Case& c : cases) {
    core::Track t = main_road_track("T", "audio", c.topology_fader);
    t.phase_invert = c.phase_invert;
    Road road({t}, 0.25F);
    if (!std::isnan(c.command_fader)) road.send(AudioCommand::SetFader{"T", c.command_fader});
    const auto out = road.run(40);
    for (std::size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], 0.0F) << c.what << " at " << i;
    const TrackStrip& strip = road.h.ctx->mixer->rows[row_of(*road.h.ctx->mixer, "T")];
    EXPECT_EQ(strip.fader, std::isnan(c.command_fader) ? -5.0F : c.command_fader) << c.what;
  }
}

// One clip of a 1 kHz sine on a track: playing makes the track's meter rise,
// the sine reaches the device, and the published position advances at the
// tempo's rate.
TEST(MainRoad, ClipPlaysThroughItsTrackToTheDevice) {
  RenderHarness h;
  h.observer->native_output_owned.store(1);
  std::vector<float> sine(96000 * 2);
  for (std::size_t i = 0; i < 96000; ++i) {
    sine[2 * i] = sine[2 * i + 1] = 0.5F * std::sin(2.0F * 3.14159265F * 1000.0F * static_cast<float>(i) / 48000.0F);
  }
  auto list = make_owned<ClipPlayerList>();
  AudioClipPlayer clip;
  clip.track_id = "T";
  clip.source = make_decoded_audio(std::move(sine), 48000, 2);
  clip.length_beats = 4.0;
  list->players.push_back(std::move(clip));
  auto active = make_active_clip_storage(*list);
  const std::vector<core::Track> tracks{main_road_track("T", "audio", 1.0)};
  ASSERT_TRUE(h.senders().general.try_send(AudioCommand::InstallMixerTopology{build_mixer_topology(tracks, 48000).topology}));
  ASSERT_TRUE(h.senders().general.try_send(AudioCommand::InstallClipPlayers{std::move(list), std::move(active)}));
  for (int b = 0; b < 8; ++b) h.render(512);  // the output fades in, stopped
  const TrackStrip& strip = h.ctx->mixer->rows[row_of(*h.ctx->mixer, "T")];
  EXPECT_EQ(strip.meters.peak_l, 0.0F);
  const double before = core::read_transport(*h.observer).position_secs;
  ASSERT_TRUE(h.senders().priority.try_send(AudioCommand::Play{}));
  float device_peak = 0.0F;
  for (int b = 0; b < 20; ++b) {
    h.render(512);
    for (std::size_t i = 0; i < 1024; ++i) device_peak = std::max(device_peak, std::abs(h.buffer[i]));
  }
  EXPECT_NEAR(strip.meters.peak_l, 0.5F, 0.01F);
  EXPECT_NEAR(device_peak, 0.5F, 0.01F);
  const core::TransportBlock after = core::read_transport(*h.observer);
  // The first frame after Play is the position itself; the published one
  // is the last frame played.
  EXPECT_NEAR(after.position_secs - before, (20.0 * 512.0 - 1.0) / 48000.0, 1e-9);
  EXPECT_NEAR(after.position_beats, 2.0 * after.position_secs, 1e-9);
}

}  // namespace
}  // namespace kv::audio
