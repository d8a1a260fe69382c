// The monitor processor slot: swaps and their fades, the processor in the
// control room's frames and fast paths, the excursion meter and its
// publication, and processors leaving only through the collector.
#include "audio/engine/monitor_slot.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <numbers>
#include <thread>
#include <vector>

#include "audio/engine/control_room.hpp"
#include "dsp/roomcorrect/monitor_processor.hpp"
#include "render_harness.hpp"

namespace kv::audio {
namespace monitor_slot_tests {

using Proc = Owned<dsp::MonitorProcessor>;

Proc processor(std::uint32_t latency, float gain = 1.0F) {
  dsp::MonitorProcessor p;
  p.latency_samples = latency;
  p.left.gain = gain;
  p.right.gain = gain;
  return make_owned<dsp::MonitorProcessor>(std::move(p));
}

// A linear-phase style correction: a symmetric FIR (its pre-ringing comes
// before the peak), sections, and on the left an alignment delay.
dsp::MonitorProcessor linear_phase_processor(std::size_t taps) {
  dsp::ChannelCorrectionDesign d;
  d.fir_taps.assign(taps, 0.0F);
  const std::size_t mid = taps / 2;
  for (std::size_t i = 0; i < taps; ++i) {
    const double t = static_cast<double>(i) - static_cast<double>(mid);
    const double sinc = t == 0.0 ? 1.0 : std::sin(0.45 * std::numbers::pi * t) / (0.45 * std::numbers::pi * t);
    const double window = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(taps - 1));
    d.fir_taps[i] = static_cast<float>(0.45 * sinc * window);
  }
  d.sections = {{1.02F, -1.9F, 0.89F, -1.9F, 0.91F}};
  d.second_sections = {{0.01F, 0.02F, 0.01F, -1.8F, 0.82F}};
  d.delay = 12;
  d.gain = 0.8F;
  dsp::MonitorProcessor p;
  p.left = dsp::design_correction_kernel(d);
  d.delay = 0;
  p.right = dsp::design_correction_kernel(d);
  p.mono_amount = 0.1F;
  p.latency_samples = static_cast<std::uint32_t>(mid);
  return p;
}

TEST(MonitorSlot, SwapTable) {
  struct Row {
    const char* what;
    std::int64_t current;  // latency, -1: none
    std::int64_t incoming;
    std::uint8_t state;
  };
  const Row rows[] = {{"empty + P(48)", -1, 48, 2},
                      {"P(48) + Q(48)", 48, 48, 1},
                      {"P(48) + Q(1072)", 48, 1072, 2},
                      {"P(48) + none", 48, -1, 2},
                      {"none + none", -1, -1, 0},
                      {"P(0) + none", 0, -1, 1}};
  for (const Row& r : rows) {
    MonitorSlot slot;
    if (r.current >= 0) slot.current = processor(static_cast<std::uint32_t>(r.current));
    const dsp::MonitorProcessor* before = slot.current.get();
    Proc in = r.incoming >= 0 ? processor(static_cast<std::uint32_t>(r.incoming)) : nullptr;
    const dsp::MonitorProcessor* incoming = in.get();
    const Proc displaced = swap_preview_slot(slot, std::move(in));
    EXPECT_EQ(slot.state, r.state) << r.what;
    EXPECT_EQ(displaced, nullptr) << r.what;
    EXPECT_EQ(slot.current.get(), before) << r.what;
    EXPECT_EQ(slot.next.get(), incoming) << r.what;
    EXPECT_EQ(slot.fade_position, 0.0F) << r.what;
  }
}

TEST(MonitorSlot, ASwapDuringACrossfadeOrFadeOutHandsBackThePlayingOne) {
  for (std::uint8_t state : {1, 2}) {
    MonitorSlot slot;
    slot.current = processor(48);
    slot.next = processor(48);
    slot.state = state;
    slot.fade_position = 0.4F;
    const dsp::MonitorProcessor* playing = slot.current.get();
    const dsp::MonitorProcessor* coming = slot.next.get();
    Proc r = processor(1072);
    const dsp::MonitorProcessor* newest = r.get();
    const Proc displaced = swap_preview_slot(slot, std::move(r));
    EXPECT_EQ(displaced.get(), playing);
    EXPECT_EQ(slot.current.get(), coming) << "the incoming processor plays at once";
    EXPECT_EQ(slot.next.get(), newest);
    EXPECT_EQ(slot.state, 2);
    EXPECT_EQ(slot.fade_position, 0.0F);
  }
  // In a fade in, the one that left waits in `next`: it is handed back.
  MonitorSlot slot;
  slot.current = processor(48);
  slot.next = processor(1072);
  slot.state = 3;
  const dsp::MonitorProcessor* playing = slot.current.get();
  const dsp::MonitorProcessor* left = slot.next.get();
  const Proc displaced = swap_preview_slot(slot, processor(48));
  EXPECT_EQ(displaced.get(), left);
  EXPECT_EQ(slot.current.get(), playing);
  EXPECT_EQ(slot.state, 1);
}

TEST(MonitorSlot, CrossfadeIsLinearOver1920FramesAt48k) {
  MonitorSlot slot;
  slot.current = processor(48, 0.25F);
  (void)begin_monitor_slot_block_rt(slot, 48000.0F);
  const dsp::MonitorProcessor* q = nullptr;
  {
    Proc in = processor(48, 0.75F);
    q = in.get();
    ASSERT_EQ(swap_preview_slot(slot, std::move(in)), nullptr);
  }
  const float a = 0.25F;
  const float b = 0.75F;
  int frames = 0;
  for (int i = 0; i <= 1920 && slot.state != 0; ++i, ++frames) {
    float l = 1.0F;
    float r = -1.0F;
    run_monitor_slot_rt(slot, l, r);
    const float want = a + (b - a) * static_cast<float>(i) / 1920.0F;
    ASSERT_NEAR(l, want, 1e-4F) << i;
    ASSERT_NEAR(r, -want, 1e-4F) << i;
  }
  EXPECT_GE(frames, 1919);
  EXPECT_EQ(slot.state, 0);
  EXPECT_EQ(slot.current.get(), q);
  float l = 1.0F;
  float r = 1.0F;
  run_monitor_slot_rt(slot, l, r);
  EXPECT_EQ(l, b);
  // The processor that left waits for the next block's start.
  Proc left = begin_monitor_slot_block_rt(slot, 48000.0F);
  ASSERT_NE(left, nullptr);
  EXPECT_EQ(left->left.gain, a);
  EXPECT_EQ(slot.next, nullptr);
}

TEST(MonitorSlot, ALatencyChangeFadesOutThenIn) {
  MonitorSlot slot;
  slot.current = processor(0, 0.5F);
  (void)begin_monitor_slot_block_rt(slot, 48000.0F);
  ASSERT_EQ(swap_preview_slot(slot, processor(1072, 0.8F)), nullptr);
  std::vector<float> out;
  std::vector<std::uint8_t> states;
  while (slot.state != 0 && out.size() < 4000) {
    states.push_back(slot.state);
    float l = 1.0F;
    float r = 1.0F;
    run_monitor_slot_rt(slot, l, r);
    out.push_back(l);
  }
  ASSERT_GE(out.size(), 3838U);
  ASSERT_LE(out.size(), 3842U);
  const auto fade_in = static_cast<std::size_t>(std::find(states.begin(), states.end(), 3) - states.begin());
  ASSERT_GE(fade_in, 1919U);
  ASSERT_LE(fade_in, 1921U);
  for (std::size_t i = 0; i < fade_in; ++i) {
    ASSERT_NEAR(out[i], 0.5F * (1.0F - static_cast<float>(i) / 1920.0F), 1e-4F) << i;
  }
  // Silence between the two halves, then the new processor fades in.
  EXPECT_EQ(out[fade_in], 0.0F);
  for (std::size_t i = fade_in; i < out.size(); ++i) {
    ASSERT_NEAR(out[i], 0.8F * static_cast<float>(i - fade_in) / 1920.0F, 1e-4F) << i;
  }
  EXPECT_EQ(slot.current->left.gain, 0.8F);
}

// The control room around a slot; a null slot is the pass-through reference.
struct MonitorRoom {
  MonitorRoom(std::uint64_t ch, bool fast) : channels(ch), stage(std::make_unique<ControlRoomStage>()) {
    settings.params = core::control_room_startup_params();
    settings.native_output_owned = true;
    stage->settled_copies = fast;
  }
  std::vector<float> run(const std::vector<float>& l, const std::vector<float>& r) {
    const auto frames = static_cast<std::uint32_t>(l.size());
    std::vector<float> out(static_cast<std::size_t>(frames) * channels, 9.0F);
    ControlRoomInputs in;
    in.master_l = l.data();
    in.master_r = r.data();
    retired.push_back(begin_monitor_slot_block_rt(slot, 48000.0F));
    run_control_room_rt(*stage, settings, in, out.data(), frames, channels, 48000.0F, &slot);
    return out;
  }
  std::uint64_t channels;
  std::unique_ptr<ControlRoomStage> stage;
  ControlRoomSettings settings;
  MonitorSlot slot;
  std::vector<Proc> retired;
};

std::vector<float> noise(std::size_t n, std::uint32_t seed, float amplitude) {
  std::vector<float> v(n);
  std::uint32_t s = seed;
  for (float& x : v) {
    s = s * 1664525U + 1013904223U;
    x = amplitude * (static_cast<float>(s >> 8) / 8388608.0F - 1.0F);
  }
  return v;
}

bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// With the fast paths on (the settled copies of silent blocks and the plain
// stereo frames) the output equals the general form bit for bit, through
// sound, two seconds of silence, an impulse and its tail. The impulse's
// output is the processor's whole response, the FIR's pre-ringing included.
TEST(MonitorSlot, FastPathsMatchTheFullFormWithALinearPhaseProcessor) {
  MonitorRoom fast(2, true);
  MonitorRoom full(2, false);
  for (MonitorRoom* m : {&fast, &full}) {
    ASSERT_EQ(swap_preview_slot(m->slot, make_owned<dsp::MonitorProcessor>(linear_phase_processor(4095))), nullptr);
  }
  const std::size_t blocks[] = {128, 64, 1, 300, 512};
  std::size_t b = 0;
  const auto step = [&](const std::vector<float>& l, const std::vector<float>& r, const char* where) {
    const auto a = fast.run(l, r);
    const auto c = full.run(l, r);
    EXPECT_TRUE(same_bits(a, c)) << where;
    return a;
  };
  std::uint32_t seed = 1;
  for (int i = 0; i < 40; ++i) {
    const std::size_t n = blocks[b++ % 5];
    const auto l = noise(n, seed, 0.3F);
    const auto r = noise(n, seed + 1000, 0.3F);
    ++seed;
    (void)step(l, r, "music");
  }
  std::size_t silent = 0;
  while (silent < 96000) {
    const std::size_t n = blocks[b++ % 5];
    (void)step(std::vector<float>(n, 0.0F), std::vector<float>(n, 0.0F), "silence");
    silent += n;
  }
  // The impulse against the processor's own response (the mono blend acts
  // on a two-sided impulse as on any other).
  dsp::MonitorProcessor reference = linear_phase_processor(4095);
  std::vector<float> got;
  std::vector<float> want;
  for (int i = 0; i < 40; ++i) {
    std::vector<float> l(128, 0.0F);
    std::vector<float> r(128, 0.0F);
    if (i == 0) {
      l[5] = 0.5F;
      r[5] = 0.5F;
    }
    const auto out = step(l, r, "impulse");
    for (std::size_t f = 0; f < 128; ++f) {
      got.push_back(out[f * 2]);
      want.push_back(std::clamp(dsp::process_monitor_stage(reference, l[f], r[f]).left, -1.0F, 1.0F));
    }
  }
  // The processors in the room heard music before and sit at other FIR
  // block positions than the fresh reference: equal up to rounding.
  ASSERT_EQ(got.size(), want.size());
  double energy = 0.0;
  for (std::size_t i = 0; i < got.size(); ++i) {
    ASSERT_NEAR(got[i], want[i], 1e-5F) << i;
    energy += static_cast<double>(got[i]) * got[i];
  }
  // Nothing before the impulse and its 12-sample alignment delay; after
  // it, the pre-ringing ahead of the FIR's centre at tap 2047 is played.
  for (std::size_t i = 0; i < 5 + 12; ++i) EXPECT_EQ(got[i], 0.0F) << i;
  double pre = 0.0;
  for (std::size_t i = 5 + 12; i < 5 + 12 + 2000; ++i) pre += static_cast<double>(got[i]) * got[i];
  EXPECT_GT(pre, 1e-6 * energy);
  EXPECT_GT(energy, 1e-3);
}

TEST(MonitorSlot, AStereoDeviceIsCorrectedLikePairZeroOfFourChannels) {
  MonitorRoom two(2, true);
  MonitorRoom four(4, true);
  for (MonitorRoom* m : {&two, &four}) {
    ASSERT_EQ(swap_preview_slot(m->slot, make_owned<dsp::MonitorProcessor>(linear_phase_processor(255))), nullptr);
  }
  std::uint32_t seed = 7;
  for (int i = 0; i < 60; ++i) {
    const auto l = noise(256, seed, 0.4F);
    const auto r = noise(256, seed + 1000, 0.4F);
    ++seed;
    const auto a = two.run(l, r);
    const auto c = four.run(l, r);
    for (std::size_t f = 0; f < 256; ++f) {
      ASSERT_EQ(std::bit_cast<std::uint32_t>(a[f * 2]), std::bit_cast<std::uint32_t>(c[f * 4])) << i << " " << f;
      ASSERT_EQ(std::bit_cast<std::uint32_t>(a[f * 2 + 1]), std::bit_cast<std::uint32_t>(c[f * 4 + 1]));
    }
  }
}

TEST(MonitorSlot, ExcursionMeterFollowsTheDelayedMainsAndIsPublished) {
  MonitorRoom room(2, true);
  dsp::MonitorProcessor p;
  p.left.second_sections = {{0.5F, 0.0F, 0.0F, 0.0F, 0.0F}};
  p.left.second_section_states = {dsp::BiquadState{}};
  ASSERT_EQ(swap_preview_slot(room.slot, make_owned<dsp::MonitorProcessor>(std::move(p))), nullptr);
  auto observer = core::new_observer_state();
  for (int i = 0; i < 20; ++i) {
    std::vector<float> l(512);
    for (std::size_t f = 0; f < l.size(); ++f) l[f] = 0.6F * std::sin(0.05F * static_cast<float>(f + 512 * static_cast<std::size_t>(i)));
    (void)room.run(l, std::vector<float>(512, 0.0F));
    if (i < 19) publish_monitor_excursion_rt(room.slot, *observer);
    (void)observer->monitor_excursion_peak_l.exchange(0);
  }
  EXPECT_NEAR(room.slot.excursion_peak_l, 0.3F, 1e-3F);
  EXPECT_EQ(room.slot.excursion_peak_r, 0.0F);
  // The published peaks only grow (a larger one stays) and a stored pattern
  // that is not a finite number is replaced.
  observer->monitor_excursion_peak_l.store(std::bit_cast<std::uint32_t>(0.9F));
  observer->monitor_excursion_peak_r.store(std::bit_cast<std::uint32_t>(std::numeric_limits<float>::quiet_NaN()));
  room.slot.excursion_peak_r = 0.125F;
  publish_monitor_excursion_rt(room.slot, *observer);
  EXPECT_EQ(observer->monitor_excursion_active.load(), 1);
  EXPECT_EQ(std::bit_cast<float>(observer->monitor_excursion_peak_l.load()), 0.9F);
  EXPECT_EQ(std::bit_cast<float>(observer->monitor_excursion_peak_r.load()), 0.125F);
  EXPECT_EQ(room.slot.excursion_peak_l, 0.0F) << "the stage's peaks restart";
  observer->monitor_excursion_peak_l.store(0);
  room.slot.excursion_peak_l = 0.25F;
  publish_monitor_excursion_rt(room.slot, *observer);
  EXPECT_EQ(std::bit_cast<float>(observer->monitor_excursion_peak_l.load()), 0.25F);
  // A processor without a model, and no processor, clear the flag.
  room.slot.current = processor(0);
  publish_monitor_excursion_rt(room.slot, *observer);
  EXPECT_EQ(observer->monitor_excursion_active.load(), 0);
  observer->monitor_excursion_active.store(1);
  room.slot.current.reset();
  publish_monitor_excursion_rt(room.slot, *observer);
  EXPECT_EQ(observer->monitor_excursion_active.load(), 0);
}

// Processors whose deleter notes the thread that frees them.
std::atomic<int> g_freed{0};
std::atomic<bool> g_freed_on_audio_thread{false};
std::thread::id g_audio_thread;

Proc noted(dsp::MonitorProcessor p) {
  return Proc(new dsp::MonitorProcessor(std::move(p)), OwnedDeleter<dsp::MonitorProcessor>{[](dsp::MonitorProcessor* x) noexcept {
                if (std::this_thread::get_id() == g_audio_thread) g_freed_on_audio_thread = true;
                delete x;
                ++g_freed;
              }});
}

// Install, crossfade, fade out and in, removal, with 32,768-tap FIRs, all
// through the command channel and the render entry under the allocation
// guard; every displaced processor is freed by the collector thread.
TEST(MonitorSlot, SwapsStayOffTheHeapAndDisplacedProcessorsDieOnTheCollector) {
  testing::RenderHarness h(48000.0F, 2);
  h.observer->native_output_owned.store(1);
  g_freed = 0;
  g_freed_on_audio_thread = false;
  g_audio_thread = std::this_thread::get_id();
  auto gc_overflow = h.collector.link.gc_overflow_count;
  std::thread gc(audio_gc_thread, std::move(h.collector.receiver), gc_overflow);
  const auto make = [](std::uint32_t latency) {
    dsp::MonitorProcessor p = linear_phase_processor(32768);
    p.latency_samples = latency;
    return noted(std::move(p));
  };
  std::vector<Proc> sends;
  sends.push_back(make(16383));  // install: fade out nothing, fade in
  sends.push_back(make(16383));  // same latency: crossfade
  sends.push_back(make(48));     // other latency: fade out and in
  sends.push_back(nullptr);      // removal
  for (Proc& p : sends) {
    ASSERT_TRUE(try_send_cmd(h.senders(), AudioCommand::SwapPreviewSlot{std::move(p)}));
    for (int b = 0; b < 40; ++b) h.render(128);  // 5,120 frames: every fade done
    EXPECT_EQ(h.ctx->monitor.state, 0);
  }
  EXPECT_EQ(h.ctx->monitor.current, nullptr);
  EXPECT_EQ(h.ctx->monitor.next, nullptr);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (g_freed.load() < 3 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(g_freed.load(), 3);
  EXPECT_FALSE(g_freed_on_audio_thread.load());
  EXPECT_EQ(gc_overflow->load(), 0U);
  h.ctx.reset();
  h.collector.link = CollectorLink{};
  gc.join();
}

}  // namespace monitor_slot_tests
}  // namespace kv::audio
