// What every block starts from: the transport a plug-in is handed, the
// floating-point mode the block runs in, and the frame on which a sound
// that starts at a position is heard after Play.
#include <gtest/gtest.h>

#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "audio/engine/render_context.hpp"
#include "audio/mixer/clips/clip_playback.hpp"
#include "audio/mixer/mixer_topology.hpp"
#include "audio/mixer/rt_worker_pool.hpp"
#include "plugins/plugin_seams.hpp"
#include "render_harness.hpp"

namespace kv::audio {
namespace {

using testing::RenderHarness;

constexpr unsigned kFtzDaz = 0x8040U;

unsigned fp_mode() {
#if defined(__x86_64__) || defined(__i386__)
  return _mm_getcsr() & kFtzDaz;
#else
  return kFtzDaz;
#endif
}

void clear_fp_mode() {
#if defined(__x86_64__) || defined(__i386__)
  _mm_setcsr(_mm_getcsr() & ~kFtzDaz);
#endif
}

// An insert that writes down what it is handed each block, and, like some
// plug-ins do, resets the FPU's denormal mode on its way out.
struct Probe {
  std::vector<std::uint64_t> positions;  // position_samples per set_transport
  std::vector<double> seconds;
  std::vector<unsigned> modes;           // FTZ/DAZ bits on entry to process
  bool resets_fp_mode = true;
};

class ProbeInsert final : public plugins::PluginInsert {
 public:
  explicit ProbeInsert(Probe* probe) : probe_(probe) {}
  void process(float*, float*, std::uint32_t) noexcept override {
    if (probe_->modes.size() < probe_->modes.capacity()) probe_->modes.push_back(fp_mode());
    if (probe_->resets_fp_mode) clear_fp_mode();
  }
  void set_bypassed(bool) noexcept override {}
  [[nodiscard]] std::uint32_t latency_samples() const noexcept override { return 0; }
  void set_transport(const plugins::PluginTransport& t) noexcept override {
    if (probe_->positions.size() < probe_->positions.capacity()) {
      probe_->positions.push_back(t.position_samples);
      probe_->seconds.push_back(t.position_secs);
    }
  }
  void set_midi_events(const plugins::PluginMidiEvent*, std::size_t) noexcept override {}

 private:
  Probe* probe_;
};

core::Track audio_track(std::string id) {
  core::Track t;
  t.id = std::move(id);
  t.kind = "audio";
  t.fader = 1.0;
  return t;
}

void install_probe(RenderHarness& h, Probe& probe) {
  probe.positions.reserve(64);
  probe.seconds.reserve(64);
  probe.modes.reserve(64);
  MixerBuild build = build_mixer_topology(std::vector<core::Track>{audio_track("T")}, 48000);
  InsertSlot slot;
  slot.id = "probe";
  slot.instance = plugins::make_owned_as<plugins::PluginInsert, ProbeInsert>(&probe);
  build.topology->rows[row_of(*build.topology, "T")].inserts.push_back(std::move(slot));
  ASSERT_TRUE(h.senders().general.try_send(AudioCommand::InstallMixerTopology{std::move(build.topology)}));
}

// A plug-in learns where the block it processes starts: 0 for the first
// block after Play at 0, then 512, 1024 — and after a seek, the seek target.
TEST(BlockStart, InsertsAreHandedTheTransportOfTheBlockTheyProcess) {
  RenderHarness h;
  Probe probe;
  install_probe(h, probe);
  h.render(512);  // stopped: installs the topology
  ASSERT_TRUE(h.senders().priority.try_send(AudioCommand::Play{}));
  for (int b = 0; b < 3; ++b) h.render(512);
  ASSERT_TRUE(h.senders().priority.try_send(AudioCommand::Seek{2.0}));  // sample 48000
  h.render(512);
  h.render(512);
  ASSERT_EQ(probe.positions.size(), 6U);
  EXPECT_EQ(probe.positions[1], 0U);
  EXPECT_EQ(probe.positions[2], 512U);
  EXPECT_EQ(probe.positions[3], 1024U);
  EXPECT_EQ(probe.positions[4], 48000U);
  EXPECT_EQ(probe.positions[5], 48512U);
  EXPECT_DOUBLE_EQ(probe.seconds[2], 512.0 / 48000.0);
  EXPECT_DOUBLE_EQ(probe.seconds[4], 1.0);
}

// A plug-in that turns denormal flushing off in one block does not leave it
// off for the next: every callback sets the mode again.
TEST(BlockStart, EveryCallbackRestoresFlushToZero) {
#if !(defined(__x86_64__) || defined(__i386__))
  GTEST_SKIP() << "FTZ/DAZ are x86 MXCSR bits";
#endif
  RenderHarness h;
  Probe probe;
  install_probe(h, probe);
  for (int b = 0; b < 4; ++b) h.render(256);
  clear_fp_mode();  // leave this test thread as it found it
  ASSERT_GE(probe.modes.size(), 3U);
  for (std::size_t i = 0; i < probe.modes.size(); ++i) EXPECT_EQ(probe.modes[i], kFtzDaz) << "block " << i;
}

// The same for the mixer's resident workers: every job sets the mode.
TEST(BlockStart, EveryWorkerJobRestoresFlushToZero) {
#if !(defined(__x86_64__) || defined(__i386__))
  GTEST_SKIP() << "FTZ/DAZ are x86 MXCSR bits";
#endif
  RtWorkerPool pool(1);
  struct Job {
    std::vector<unsigned> modes;
  } job;
  job.modes.reserve(64);
  // Each item, on the worker or on this thread, starts with the mode set,
  // whatever the item before it on that thread left.
  const auto run = [](void* context, std::uint64_t) noexcept {
    auto& j = *static_cast<Job*>(context);
    if (j.modes.size() < j.modes.capacity()) j.modes.push_back(fp_mode());
    clear_fp_mode();
  };
  for (int i = 0; i < 32; ++i) {
    pool.run_rt(run, &job, 2);
  }
  clear_fp_mode();
  ASSERT_GE(job.modes.size(), 32U);
  std::size_t off = 0;
  for (unsigned m : job.modes) off += m == kFtzDaz ? 0 : 1;
  EXPECT_EQ(off, 0U);
}

// An impulse clip at beat 0, at beat 1 and at a position inside a block:
// after Play at 0 each is heard on exactly its own frame. Every clip edge
// has a 3 ms de-click fade, so the impulse sits 200 samples into its clip,
// where nothing fades it.
TEST(BlockStart, ImpulseClipsLandOnTheirFramesAfterPlay) {
  RenderHarness h;
  h.observer->native_output_owned.store(1);
  constexpr std::size_t kImpulseAt = 200;
  constexpr double kInsideBlock = 2.5 + 219.0 / 24000.0;  // clip at sample 60219
  const std::vector<std::pair<double, std::size_t>> clips{
      {0.0, kImpulseAt}, {1.0, 24000 + kImpulseAt}, {kInsideBlock, 60219 + kImpulseAt}};
  auto list = make_owned<ClipPlayerList>();
  for (const auto& [beat, frame] : clips) {
    std::vector<float> impulse(4800 * 2, 0.0F);
    impulse[2 * kImpulseAt] = impulse[2 * kImpulseAt + 1] = 0.5F;
    AudioClipPlayer clip;
    clip.track_id = "T";
    clip.source = make_decoded_audio(std::move(impulse), 48000, 2);
    clip.start_beats = beat;
    clip.length_beats = 0.2;
    list->players.push_back(std::move(clip));
  }
  auto active = make_active_clip_storage(*list);
  ASSERT_TRUE(h.senders().general.try_send(
      AudioCommand::InstallMixerTopology{build_mixer_topology(std::vector<core::Track>{audio_track("T")}, 48000).topology}));
  ASSERT_TRUE(h.senders().general.try_send(AudioCommand::InstallClipPlayers{std::move(list), std::move(active)}));
  for (int b = 0; b < 8; ++b) h.render(512);  // the output fades in, stopped
  ASSERT_TRUE(h.senders().priority.try_send(AudioCommand::Play{}));
  std::vector<float> left;
  for (int b = 0; b < 130; ++b) {
    h.render(512);
    for (std::size_t i = 0; i < 512; ++i) left.push_back(h.buffer[i * 2]);
  }
  std::vector<std::size_t> heard;
  for (std::size_t i = 0; i < left.size(); ++i) {
    if (std::abs(left[i]) > 1e-3F) heard.push_back(i);
  }
  ASSERT_EQ(heard.size(), clips.size());
  for (std::size_t k = 0; k < clips.size(); ++k) {
    EXPECT_EQ(heard[k], clips[k].second) << "clip at beat " << clips[k].first;
    EXPECT_NEAR(left[heard[k]], 0.5F, 1e-4F);
  }
}

}  // namespace
}  // namespace kv::audio
