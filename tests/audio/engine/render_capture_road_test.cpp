// The render capture at the end of the master stage: what a render captures
// (the master bus or one track's strip) reaches the record ring only while
// the transport plays inside the render window, and a cleared target ends
// the take. A render's stamped automation values: each lands at the start
// of the pass whose frames reach its beat, never before the render plays; a
// value that comes after its frame was captured, or a captured pass past
// everything the task has sent, marks the render inexact at that block's
// take frame; another render's values are never played.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "audio/engine/input_capture.hpp"
#include "audio/engine/render_context.hpp"
#include "audio/engine/stamped_automation.hpp"
#include "audio/mixer/mixer_topology.hpp"
#include "audio/recorder/recorder.hpp"
#include "plugins/plugin_seams.hpp"
#include "dc_instrument.hpp"
#include "render_harness.hpp"

namespace kv::audio {
namespace {


struct CaptureRoad {
  CaptureRoad() {
    h.observer->native_output_owned.store(1);
    h.ctx->capture = new_input_capture(shared);
    core::Track t;
    t.id = "T";
    t.kind = "audio";
    t.fader = 0.5;
    const std::vector<core::Track> tracks{t};
    MixerBuild build = build_mixer_topology(tracks, 48000);
    build.topology->rows[row_of(*build.topology, "T")].instrument = plugins::make_owned_as<plugins::PluginInstrument, testing::DcInstrument>(0.5F, -0.25F);
    send(AudioCommand::InstallMixerTopology{std::move(build.topology)});
    shared->render_start_beats = 0.0;
    shared->render_stop_beats = std::numeric_limits<double>::infinity();
    shared->render_armed = 1;
    shared->capture_running = 1;
  }
  void send(AudioCommand c) { ASSERT_TRUE(h.senders().general.try_send(std::move(c))); }
  void capture(CaptureTarget::Kind kind, bool strip_capture) {
    CaptureTarget target;
    target.kind = kind;
    if (kind == CaptureTarget::Kind::Track) target.track_id = "T";
    send(AudioCommand::SetCaptureStrip{std::move(target), strip_capture});
  }
  std::uint64_t written() const { return shared->record_ring.write_pos.load(); }
  // The last pushed (left, right) pair.
  std::pair<float, float> last() const {
    const RecorderRing& ring = shared->record_ring;
    const std::uint64_t w = ring.write_pos.load();
    return {ring.samples[(w - 2) & ring.mask], ring.samples[(w - 1) & ring.mask]};
  }
  std::shared_ptr<RecorderShared> shared = new_recorder_shared();
  testing::RenderHarness h;
};

TEST(RenderCaptureRoad, MasterIsCapturedOnlyWhilePlayingAndAClearedTargetEndsTheTake) {
  CaptureRoad road;
  road.capture(CaptureTarget::Kind::Master, false);
  for (int i = 0; i < 20; ++i) road.h.render(512);
  EXPECT_EQ(road.written(), 0U) << "a stopped transport's frames are not part of the render";
  EXPECT_EQ(road.shared->take_started.load(), 0U);

  road.send(AudioCommand::Play{});
  for (int i = 0; i < 4; ++i) road.h.render(512);
  EXPECT_EQ(road.written(), 2U * 4U * 512U);
  EXPECT_EQ(road.shared->take_started.load(), 1U);
  EXPECT_EQ(road.shared->take_first_sample.load(), 0U);
  EXPECT_EQ(road.shared->render_gate_open.load(), 1U);
  // The master carries the strip at its fader of 0.5.
  const auto [l, r] = road.last();
  EXPECT_FLOAT_EQ(l, 0.25F);
  EXPECT_FLOAT_EQ(r, -0.125F);

  road.capture(CaptureTarget::Kind::None, false);
  road.h.render(512);
  EXPECT_EQ(road.written(), 2U * 4U * 512U);
  EXPECT_EQ(road.shared->take_started.load(), 0U);
  EXPECT_EQ(road.shared->render_gate_open.load(), 0U);
}

TEST(RenderCaptureRoad, TrackCaptureTakesTheStripCopyOrItsPreFaderSignal) {
  for (const bool strip_capture : {true, false}) {
    CaptureRoad road;
    road.capture(CaptureTarget::Kind::Track, strip_capture);
    road.send(AudioCommand::Play{});
    for (int i = 0; i < 4; ++i) road.h.render(512);
    EXPECT_EQ(road.written(), 2U * 4U * 512U) << strip_capture;
    // Both are taken before the fader: the instrument's own level.
    const auto [l, r] = road.last();
    EXPECT_FLOAT_EQ(l, 0.5F) << strip_capture;
    EXPECT_FLOAT_EQ(r, -0.25F) << strip_capture;
  }
}

// ---- stamped automation ----

constexpr std::uint64_t kStampBlock = 512;
// 120 bpm at 48 kHz.
constexpr double stamp_beat_of_frame(double frame) { return frame / 24000.0; }

// The link is the process's: each road is a render of its own (a fresh
// capture generation), so what an earlier one left is another render's.
std::uint32_t next_stamp_render() {
  static std::uint32_t render = 100;
  return ++render;
}

struct StampRoad {
  StampRoad() {
    h.ctx->capture = new_input_capture(shared);
    core::Track t;
    t.id = "T";
    t.kind = "audio";
    t.fader = 0.5;
    const std::vector<core::Track> tracks{t};
    send(AudioCommand::InstallMixerTopology{build_mixer_topology(tracks, 48000).topology});
    shared->render_start_beats = 0.0;
    shared->render_stop_beats = std::numeric_limits<double>::infinity();
    shared->capture_generation = render;
    shared->render_armed = 1;
    shared->capture_running = 1;
    CaptureTarget target;
    target.kind = CaptureTarget::Kind::Master;
    send(AudioCommand::SetCaptureStrip{std::move(target), false, render});
  }
  void send(AudioCommand c) { ASSERT_TRUE(h.senders().general.try_send(std::move(c))); }
  void stamp(double frame, float gain, std::uint32_t other = 0) {
    ASSERT_TRUE(stamped_automation_link().sender.try_send(StampedAutomation{
        stamp_beat_of_frame(frame), other != 0 ? other : render, false, AudioCommand::SetFader{"T", gain}}));
  }
  void horizon(double frame) {
    ASSERT_TRUE(
        stamped_automation_link().sender.try_send(StampedAutomation{stamp_beat_of_frame(frame), render, true, {}}));
  }
  float fader() const { return h.ctx->mixer->rows[row_of(*h.ctx->mixer, "T")].fader; }
  std::optional<std::uint64_t> late() const { return automation_late_frame(render); }
  std::uint32_t render = next_stamp_render();
  std::shared_ptr<RecorderShared> shared = new_recorder_shared();
  testing::RenderHarness h;
};

TEST(StampedAutomation, ValuesLandOnTheBlockOfTheirBeatOnlyOnceTheRenderPlays) {
  StampRoad road;
  road.stamp(0, 1.0F);
  road.stamp(2148, 0.25F);   // inside the fifth block (frames 2048..2559)
  road.stamp(2560, 0.125F);  // the sixth block's first frame
  road.horizon(48000);
  for (int i = 0; i < 10; ++i) road.h.render(kStampBlock);
  EXPECT_FLOAT_EQ(road.fader(), 0.5F) << "held while the render waits at its start";

  road.send(AudioCommand::Play{});
  const float expected[] = {1.0F, 1.0F, 1.0F, 1.0F, 0.25F, 0.125F, 0.125F};
  for (std::size_t b = 0; b < std::size(expected); ++b) {
    road.h.render(kStampBlock);
    EXPECT_FLOAT_EQ(road.fader(), expected[b]) << "block " << b;
  }
  EXPECT_EQ(road.late(), std::nullopt);
}

TEST(StampedAutomation, LateValuesAndUncoveredBlocksMarkTheRenderAtTheirBlock) {
  struct Case {
    const char* what;
    double late_stamp;     // < 0: none
    double horizon;        // frames the task has covered
    std::uint64_t blocks;  // before the late stamp is sent
    std::optional<std::uint64_t> late_frame;
  };
  const Case cases[] = {
      {"a value for a frame already captured", 1000, 48000, 8, 8 * kStampBlock},
      {"a block past the horizon", -1, 3000, 8, 5 * kStampBlock},
      {"a horizon right after a block's last frame covers it", -1, 3072.5, 6, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StampRoad road;
    road.stamp(0, 1.0F);
    road.horizon(c.horizon);
    road.send(AudioCommand::Play{});
    for (std::uint64_t b = 0; b < c.blocks; ++b) road.h.render(kStampBlock);
    if (c.late_stamp >= 0) {
      EXPECT_EQ(road.late(), std::nullopt);
      road.stamp(c.late_stamp, 0.25F);
      road.h.render(kStampBlock);
    }
    EXPECT_EQ(road.late(), c.late_frame);
  }
}

TEST(StampedAutomation, AnotherRendersValuesAreNeverPlayed) {
  StampRoad road;
  road.stamp(0, 0.125F, road.render - 1);  // the render before, left over
  road.stamp(0, 1.0F);
  road.horizon(48000);
  road.send(AudioCommand::Play{});
  road.h.render(kStampBlock);
  EXPECT_FLOAT_EQ(road.fader(), 1.0F);

  // Values left after the render's end are given up with it, and a live
  // transport plays no stamped value.
  road.stamp(4000, 0.25F);
  road.shared->render_armed = 0;
  for (int i = 0; i < 12; ++i) road.h.render(kStampBlock);
  EXPECT_FLOAT_EQ(road.fader(), 1.0F);
  EXPECT_EQ(road.late(), std::nullopt);
}

}  // namespace
}  // namespace kv::audio
