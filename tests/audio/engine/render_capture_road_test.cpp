// The render capture at the end of the master stage: what a render captures
// (the master bus or one track's strip) reaches the record ring only while
// the transport plays inside the render window, and a cleared target ends
// the take.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <vector>

#include "audio/engine/input_capture.hpp"
#include "audio/engine/render_context.hpp"
#include "audio/mixer/mixer_topology.hpp"
#include "audio/mixer/plugin_seams.hpp"
#include "audio/recorder/recorder.hpp"
#include "render_harness.hpp"

namespace kv::audio {
namespace {

// A constant signal on both channels, as an instrument on the strip.
class Dc final : public PluginInstrument {
 public:
  void process(float* l, float* r, std::uint32_t frames, const PluginMidiEvent*, std::size_t) noexcept override {
    std::fill_n(l, frames, 0.5F);
    std::fill_n(r, frames, -0.25F);
  }
  [[nodiscard]] std::uint32_t latency_samples() const noexcept override { return 0; }
  [[nodiscard]] std::optional<AuxOutput> aux_output(std::uint32_t, std::uint32_t) noexcept override { return {}; }
  void all_notes_off() noexcept override {}
  void set_transport(const PluginTransport&) noexcept override {}
};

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
    build.topology->rows[row_of(*build.topology, "T")].instrument = make_owned_as<PluginInstrument, Dc>();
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

}  // namespace
}  // namespace kv::audio
