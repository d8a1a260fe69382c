/*
 * Runs single strips block by block and checks the whole path from input to post-fader output:
 * trim, delay, inserts, effect chain, fader and meters. A typical test writes in_l and in_r, calls
 * process_strip_rt with a block from block_of, and reads post_l, post_r and the meters. The strip
 * carries state from one block to the next, such as the current gains, the delay ring, the overrun
 * streak and the held sample, so the number and order of blocks matter. Tests that need a settled
 * fader therefore set the current gain by hand or run until it holds. The small insert classes
 * stand in for plug-ins whose effect, timing or state the test controls.
 */
#include "audio/mixer/track_strip.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <functional>
#include <initializer_list>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "../support/offline_mixer.hpp"
#include "audio/fxchain/fx_chain.hpp"
#include "audio/mixer/strip_batch.hpp"
#include "plugins/plugin_call_runner.hpp"

namespace kv::audio {
namespace {

// The smoothing coefficient is taken from the same rate as the block, so a ramp lasts equally long
// in time at any rate.
StripBlock block_of(std::uint32_t frames, float rate = 48000.0F, bool any_solo = false) {
  StripBlock b;
  b.frames = frames;
  b.sample_rate = rate;
  b.coef = strip_smoothing_coef(rate);
  b.any_solo = any_solo;
  return b;
}

// The strip may write into its input buffers, as the guarded-strip test shows, so a test that
// depends on the input fills them again before the next block.
void fill(TrackStrip& s, float v, std::uint32_t n) {
  std::fill_n(s.in_l.data(), n, v);
  std::fill_n(s.in_r.data(), n, v);
}

TEST(TrackStrip, PanGainsFollowTheBalanceLaw) {
  struct Case {
    float pan, left, right;
  };
  // The law turns one side down and leaves the other at unity: 0.5 gives left 1 - 0.5 = 0.5 and
  // right 1. The centre is 1 on both sides, with no drop, and 2.0 is clamped to hard right.
  for (const Case c : {Case{0.5F, 0.5F, 1.0F}, Case{-1.0F, 1.0F, 0.0F}, Case{2.0F, 0.0F, 1.0F}, Case{0.0F, 1.0F, 1.0F}}) {
    const auto g = pan_gains(c.pan);
    EXPECT_FLOAT_EQ(g.left, c.left) << c.pan;
    EXPECT_FLOAT_EQ(g.right, c.right) << c.pan;
  }
}

TEST(TrackStrip, FaderTargetHonoursMuteSoloAndPhase) {
  struct Case {
    const char* what;
    // Solo elsewhere silences a strip only if it is not a bus, not soloed and not solo safe. Mute
    // wins over everything, and phase inversion flips the sign of what is left.
    bool bus, mute, solo, safe, phase, any_solo;
    float expect;
  };
  const Case cases[] = {
      {"plain", false, false, false, false, false, false, 0.8F},
      {"solo elsewhere", false, false, false, false, false, true, 0.0F},
      {"soloed", false, false, true, false, false, true, 0.8F},
      {"solo safe", false, false, false, true, false, true, 0.8F},
      {"bus keeps playing", true, false, false, false, false, true, 0.8F},
      {"phase", false, false, false, false, true, false, -0.8F},
      {"phase and mute", false, true, false, false, true, false, 0.0F},
  };
  for (const Case& c : cases) {
    TrackStrip s = new_track_strip("t", c.bus);
    s.fader = 0.8F;
    s.mute = c.mute;
    s.solo = c.solo;
    s.solo_safe = c.safe;
    s.phase_invert = c.phase;
    // With phase and mute together the target may be -0; EXPECT_EQ takes that as equal to 0.
    EXPECT_EQ(fader_gain_target(s, c.any_solo), c.expect) << c.what;
  }
}

TEST(TrackStrip, TrimRampsWithTheFiveMillisecondCoefficientAndSnaps) {
  TrackStrip s = new_track_strip("t", false);
  s.trim = 0.5F;
  const float coef = strip_smoothing_coef(48000.0F);
  // 5 ms at 48 kHz is 240 frames, so the coefficient is 1 - exp(-1/240), about 0.00416 per frame.
  EXPECT_FLOAT_EQ(coef, 1.0F - std::exp(-1.0F / 240.0F));
  fill(s, 1.0F, 64);
  (void)process_strip_rt(s, block_of(64));
  // The ramp moves before the first frame is multiplied: 1 - 0.5 × 0.00416 gives about 0.998, not
  // 1. Fader and pan are at unity and add nothing.
  EXPECT_FLOAT_EQ(s.post_l[0], 1.0F + (0.5F - 1.0F) * coef);
  // 200 blocks are 12800 frames, over fifty time constants. An exponential approach only comes
  // closer and closer, so the exact compare relies on the strip snapping to its target.
  for (int i = 0; i < 200 && s.current_trim != 0.5F; ++i) (void)process_strip_rt(s, block_of(64));
  EXPECT_EQ(s.current_trim, 0.5F);
}

TEST(TrackStrip, TimeOffsetDelaysTracksButNotBuses) {
  for (bool bus : {false, true}) {
    TrackStrip s = new_track_strip("t", bus);
    s.time_offset_samples = 2400;  // 50 ms at 48 kHz
    // The largest value means that nothing has been heard yet, and it also keeps the block loop
    // going.
    std::uint32_t first = UINT32_MAX;
    // 50 blocks cover 3200 frames, enough for the 2400 of the offset: the impulse comes out in
    // block 37, at 37 × 64 + 32.
    for (std::uint32_t b = 0; b < 50 && first == UINT32_MAX; ++b) {
      fill(s, 0.0F, 64);
      // One impulse in otherwise exact silence, so the first output frame that is not 0 gives the
      // delay directly.
      if (b == 0) s.in_l[0] = s.in_r[0] = 1.0F;
      (void)process_strip_rt(s, block_of(64));
      for (std::uint32_t i = 0; i < 64; ++i) {
        if (s.post_l[i] != 0.0F) {
          first = b * 64 + i;
          break;
        }
      }
    }
    // A bus ignores the offset even though the field is set on it.
    EXPECT_EQ(first, bus ? 0U : 2400U) << (bus ? "bus" : "track");
  }
}

// Runs `blocks` blocks of 64 frames whose input is `source(frame)` counted
// from `start`; returns the left output.
std::vector<float> run_source(TrackStrip& s, std::uint32_t& start, std::uint32_t blocks,
                              const std::function<float(std::uint32_t)>& source, float rate = 48000.0F) {
  std::vector<float> out;
  for (std::uint32_t b = 0; b < blocks; ++b) {
    for (std::uint32_t i = 0; i < 64; ++i) s.in_l[i] = s.in_r[i] = source(start + i);
    // The counter belongs to the caller, so the next call carries on the same signal even if the
    // offset was changed in between.
    start += 64;
    (void)process_strip_rt(s, block_of(64, rate));
    out.insert(out.end(), s.post_l.begin(), s.post_l.begin() + 64);
  }
  return out;
}

// Changing the offset never replays what the ring held from before the
// change: 100 samples, then 0 for a second, then 100 again gives 100
// samples of silence and then the signal from after the change, delayed.
TEST(TrackStrip, ChangingTheTimeOffsetNeverReplaysOldAudio) {
  // Each frame has a value of its own, and frame 0 is not silent thanks to the + 1, so a delay
  // wrong by one frame or an old sample played again cannot pass. After 970 blocks the ramp is
  // still below 1.
  const auto ramp = [](std::uint32_t f) { return 1e-5F * static_cast<float>(f + 1); };
  struct Case {
    const char* what;
    std::uint64_t first, second, third;
  };
  // Where the first two offsets are equal, the case has a single change, the last one.
  for (const Case c : {Case{"100, 0, 100", 100, 0, 100}, Case{"100, 0, 300", 100, 0, 300},
                       Case{"300, 100", 300, 300, 100}, Case{"0, 200", 0, 0, 200}}) {
    // The ring length is given here, as set_time_offset_rt needs a ring that holds the offset.
    TrackStrip s = new_track_strip("t", false, input_ring_length(48000.0));
    std::uint32_t at = 0;
    set_time_offset_rt(s, c.first);
    (void)run_source(s, at, 200, ramp);
    set_time_offset_rt(s, c.second);
    (void)run_source(s, at, 750, ramp);  // a second
    // The frame number of the first input after the change: nothing from before it may be heard.
    const std::uint32_t changed = at;
    set_time_offset_rt(s, c.third);
    const auto out = run_source(s, at, 20, ramp);
    for (std::size_t i = 0; i < out.size(); ++i) {
      // With a third offset of 100, output frames 0 to 99 are silent and frame 100 plays the input
      // of frame `changed`. This also holds when the offset gets shorter, from 300 to 100,
      // although the ring then holds usable older audio.
      const float want = i < c.third ? 0.0F : ramp(changed + static_cast<std::uint32_t>(i - c.third));
      ASSERT_EQ(out[i], want) << c.what << " frame " << i;
    }
  }
}

// The offset keeps its whole 50 ms at every rate, also on top of a full
// compensation delay: the ring is sized from the rate.
TEST(TrackStrip, FiftyMillisecondsFitAtEveryRateBesidesTheCompensationBudget) {
  for (const double rate : {44100.0, 48000.0, 96000.0, 192000.0, 384000.0}) {
    const std::size_t n = input_ring_length(rate);
    // A power of two shares no bit with the number below it, as with 4096 and 4095.
    EXPECT_EQ(n & (n - 1), 0U) << rate;
    // 2205 frames at 44.1 kHz and 19200 at 384 kHz. Rounding keeps a product that lands just below
    // a whole number from losing a frame.
    const auto offset = static_cast<std::uint64_t>(std::llround(rate * 0.05));
    // Without alignment, and with the largest compensation delay, which shares the same ring.
    for (const std::size_t align : {std::size_t{0}, kMaxRingDelay}) {
      TrackStrip s = new_track_strip("t", false, n);
      s.alignment_delay = align;
      set_time_offset_rt(s, offset);
      // The setter may cut an offset that does not fit; here it must come through whole.
      EXPECT_EQ(s.time_offset_samples, offset) << rate;
      std::uint32_t first = UINT32_MAX;
      // The search covers 38400 frames, which has to exceed the largest offset and alignment
      // together, 19200 plus kMaxRingDelay.
      for (std::uint32_t b = 0; b < 600 && first == UINT32_MAX; ++b) {
        fill(s, 0.0F, 64);
        if (b == 0) s.in_l[0] = s.in_r[0] = 1.0F;
        (void)process_strip_rt(s, block_of(64, static_cast<float>(rate)));
        for (std::uint32_t i = 0; i < 64; ++i) {
          if (s.post_l[i] != 0.0F) {
            first = b * 64 + i;
            break;
          }
        }
      }
      // The two delays add up; neither replaces the other or eats into its room.
      EXPECT_EQ(first, offset + align) << "rate " << rate << " alignment " << align;
    }
  }
}

TEST(TrackStrip, MetersAndMonoOnAZeroFrameBlockAndAFullOne) {
  TrackStrip s = new_track_strip("t", false);
  (void)process_strip_rt(s, block_of(0));
  // With no frames there is nothing to average: the peak is 0 and the loudness sits at its floor
  // of -100, not at a NaN from dividing by zero.
  EXPECT_EQ(s.meters.peak_l, 0.0F);
  EXPECT_EQ(s.meters.lufs, -100.0F);
  s.mono = true;
  std::fill_n(s.in_l.data(), 16, 1.0F);
  std::fill_n(s.in_r.data(), 16, 0.0F);
  // Only frame 3 is spoiled, so frame 0 can still show the mono sum: (1 + 0) / 2 = 0.5 on both
  // sides.
  s.in_l[3] = std::nanf("");
  (void)process_strip_rt(s, block_of(16));
  EXPECT_FLOAT_EQ(s.meters.peak_r, 0.5F);  // NaN ignored by the peak
  EXPECT_FLOAT_EQ(s.post_r[0], 0.5F);
}

// Reports every call over budget until told otherwise.
class SlowInsert final : public plugins::PluginInsert {
 public:
  // Holds a pointer to the test's flag and reads it on every call, so the test can switch the load
  // between blocks without touching the insert.
  explicit SlowInsert(const bool* slow) : slow_(slow) {}
  void process(float*, float*, std::uint32_t) noexcept override {
    if (!*slow_) return;
    // Spins for 11 ms, just over the 10 ms that a block of 480 frames lasts at 48 kHz.
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(11000);
    while (std::chrono::steady_clock::now() < until) {
    }
  }
  void set_bypassed(bool b) noexcept override { bypassed = b; }
  [[nodiscard]] std::uint32_t latency_samples() const noexcept override { return 0; }
  void set_transport(const plugins::PluginTransport&) noexcept override {}
  void set_midi_events(const plugins::PluginMidiEvent*, std::size_t) noexcept override {}
  bool bypassed = false;

 private:
  const bool* slow_;
};

TEST(TrackStrip, EightOverBudgetBlocksInARowAutoBypassAnInsert) {
  struct Case {
    const char* what;
    std::vector<bool> pattern;  // true: over budget
    bool bypassed;
  };
  // Fourteen overruns in all but no eight in a row: the one quick block in the middle has to start
  // the streak again.
  std::vector<bool> seven_one_seven(7, true);
  seven_one_seven.push_back(false);
  seven_one_seven.insert(seven_one_seven.end(), 7, true);
  const Case cases[] = {{"8 over", std::vector<bool>(8, true), true}, {"7-1-7", seven_one_seven, false}};
  for (const Case& c : cases) {
    TrackStrip s = new_track_strip("t", false);
    bool slow = false;
    InsertSlot slot;
    slot.id = "slow";
    slot.instance = plugins::make_owned_as<plugins::PluginInsert, SlowInsert>(&slow);
    // Kept for the checks after the slot has been moved into the strip; the object itself stays
    // put.
    auto* raw = static_cast<SlowInsert*>(slot.instance.get());
    s.inserts.push_back(std::move(slot));
    std::uint32_t count = 0;
    for (bool over : c.pattern) {
      slow = over;
      (void)process_strip_rt(s, block_of(480));  // 10 ms budget
      // The counter is read and cleared after every block, so the sum shows that the switch-off is
      // reported once and not again in later blocks.
      count += s.auto_bypass_count;
      s.auto_bypass_count = 0;
    }
    EXPECT_EQ(s.inserts[0].auto_bypassed, c.bypassed) << c.what;
    // The plug-in must be told too, not just the slot marked.
    EXPECT_EQ(raw->bypassed, c.bypassed) << c.what;
    EXPECT_EQ(count, c.bypassed ? 1U : 0U) << c.what;
  }
}

// Reports each block's call as its host timed it, and holds the calling
// thread as long as the block says: the time a loaded machine keeps the
// caller (or a runner waking) off a processor.
class TimedInsert final : public plugins::PluginInsert {
 public:
  void process(float*, float*, std::uint32_t) noexcept override {
    // Real time passes here, while last_call_time reports whatever the test set. Keeping the two
    // apart shows which of them the strip counts.
    const auto until = std::chrono::steady_clock::now() + held;
    while (std::chrono::steady_clock::now() < until) {
    }
  }
  void set_bypassed(bool b) noexcept override { bypassed = b; }
  [[nodiscard]] std::uint32_t latency_samples() const noexcept override { return 0; }
  void set_transport(const plugins::PluginTransport&) noexcept override {}
  void set_midi_events(const plugins::PluginMidiEvent*, std::size_t) noexcept override {}
  [[nodiscard]] plugins::InsertCallTime last_call_time() const noexcept override { return call; }
  plugins::InsertCallTime call;
  std::chrono::microseconds held{0};
  bool bypassed = false;
};

// The streak counts what the plug-in needed, as its host timed the call:
// blocks the caller spent held off its processor count for nothing, a call
// still inside the plug-in at the deadline counts as over, and a block
// without a call (withdrawn unmade, or the last one still out) neither
// counts nor clears the streak.
TEST(TrackStrip, TheOverrunStreakCountsThePluginsOwnTimeNotTheMachines) {
  using plugins::InsertCallTiming;
  struct Block {
    InsertCallTiming timing;
    // The time the host says the call spent in the plug-in.
    std::chrono::microseconds inside;
    // The time the call really keeps the strip waiting.
    std::chrono::microseconds held;
  };
  // Reports 11 ms but takes next to no real time, so only the reported time can make it an
  // overrun. The next one is the reverse: 0.1 ms reported during a wait of 11 ms.
  const Block over{InsertCallTiming::Returned, std::chrono::microseconds(11000), std::chrono::microseconds(0)};
  const Block quick_but_held{InsertCallTiming::Returned, std::chrono::microseconds(100),
                             std::chrono::microseconds(11000)};
  // No duration is reported, so the Late state alone has to count as over budget.
  const Block late{InsertCallTiming::Late, std::chrono::microseconds(0), std::chrono::microseconds(0)};
  // The wait is longer than the budget, yet without a call it must not add to the streak.
  const Block not_made{InsertCallTiming::NotMade, std::chrono::microseconds(0), std::chrono::microseconds(11000)};
  const Block within{InsertCallTiming::Returned, std::chrono::microseconds(100), std::chrono::microseconds(0)};
  struct Case {
    const char* what;
    std::vector<Block> blocks;
    bool bypassed;
  };
  // Writes out runs of equal blocks, so {over, 4}, {not_made, 3}, {late, 4} becomes eleven blocks.
  // Their streak still reaches 4 + 4 = 8, because the three in the middle leave it as it was.
  auto repeat = [](std::initializer_list<std::pair<Block, int>> runs) {
    std::vector<Block> out;
    for (const auto& [b, n] : runs) out.insert(out.end(), static_cast<std::size_t>(n), b);
    return out;
  };
  const Case cases[] = {
      {"quick calls on a thread held off its processor", repeat({{quick_but_held, 8}}), false},
      {"eight calls over by the plug-in's own time", repeat({{over, 8}}), true},
      {"eight calls still inside at the deadline", repeat({{late, 8}}), true},
      {"withdrawn blocks between overruns", repeat({{over, 4}, {not_made, 3}, {late, 4}}), true},
      {"withdrawn blocks alone", repeat({{not_made, 8}}), false},
      {"one call within budget between", repeat({{over, 7}, {within, 1}, {over, 7}}), false},
  };
  for (const Case& c : cases) {
    TrackStrip s = new_track_strip("t", false);
    InsertSlot slot;
    slot.id = "timed";
    slot.instance = plugins::make_owned_as<plugins::PluginInsert, TimedInsert>();
    auto* raw = static_cast<TimedInsert*>(slot.instance.get());
    s.inserts.push_back(std::move(slot));
    std::uint32_t count = 0;
    for (const Block& b : c.blocks) {
      // Set before the block is processed, since the strip asks for the time of the call it has
      // just made.
      raw->call = plugins::InsertCallTime{b.timing, b.inside};
      raw->held = b.held;
      (void)process_strip_rt(s, block_of(480));  // 10 ms budget
      count += s.auto_bypass_count;
      s.auto_bypass_count = 0;
    }
    EXPECT_EQ(s.inserts[0].auto_bypassed, c.bypassed) << c.what;
    EXPECT_EQ(raw->bypassed, c.bypassed) << c.what;
    EXPECT_EQ(count, c.bypassed ? 1U : 0U) << c.what;
  }
}

// An insert cut off for hanging, or not: what `hung` reports is all that differs.
class SwitchedOffInsert final : public plugins::PluginInsert {
 public:
  explicit SwitchedOffInsert(bool hung) : hung_(hung) {}
  // Counts calls only to show that there are none.
  void process(float*, float*, std::uint32_t) noexcept override { ++calls; }
  void set_bypassed(bool) noexcept override {}
  [[nodiscard]] std::uint32_t latency_samples() const noexcept override { return 0; }
  void set_transport(const plugins::PluginTransport&) noexcept override {}
  void set_midi_events(const plugins::PluginMidiEvent*, std::size_t) noexcept override {}
  [[nodiscard]] bool hung() const noexcept override { return hung_; }
  int calls = 0;

 private:
  bool hung_;
};

// A render waits for its plug-ins, so one switched off for overrunning would
// leave the render dry without a word: the render must see it. One cut off
// for hanging plays dry as the engine already reported, and outside a render
// a switched-off insert is nothing to report.
TEST(TrackStrip, ARenderSeesAnInsertSwitchedOffForOverrunningButNotAHungOne) {
  struct Case {
    const char* what;
    bool hung;
    bool rendering;
    // By how much the counter of switched-off render blocks must grow.
    std::uint64_t counted;
  };
  const Case cases[] = {{"overran, render waiting", false, true, 1},
                        {"hung, render waiting", true, true, 0},
                        {"overran, live", false, false, 0}};
  for (const Case& c : cases) {
    InsertSlot slot;
    slot.id = "off";
    slot.instance = plugins::make_owned_as<plugins::PluginInsert, SwitchedOffInsert>(c.hung);
    // Set by hand to the state that automatic bypassing leaves behind, which spares the test eight
    // slow blocks.
    slot.bypassed = true;
    slot.auto_bypassed = true;
    const auto* raw = static_cast<const SwitchedOffInsert*>(slot.instance.get());
    std::vector<float> l(4, 0.25F), r(4, 0.25F);
    std::uint32_t bypass_count = 0;
    plugins::set_render_call_wait_rt(c.rendering);
    // The counter keeps running from case to case, so just the difference across this one call is
    // compared.
    const std::uint64_t before = switched_off_render_blocks();
    process_insert_slot_rt(slot, l.data(), r.data(), 4, InsertRun{}, 1.0, bypass_count);
    const std::uint64_t after = switched_off_render_blocks();
    // Switched off again before the checks, so that neither the next case nor a later test runs as
    // if a render were waiting.
    plugins::set_render_call_wait_rt(false);
    EXPECT_EQ(after - before, c.counted) << c.what;
    EXPECT_EQ(raw->calls, 0) << c.what << ": a switched-off insert is not called";
    EXPECT_EQ(l[0], 0.25F) << c.what;
    EXPECT_EQ(bypass_count, 0U) << c.what << ": no new switch-off";
  }
}

// out = in × scale + offset on both channels.
class AffineInsert final : public plugins::PluginInsert {
 public:
  AffineInsert(float scale, float offset) : scale_(scale), offset_(offset) {}
  void process(float* l, float* r, std::uint32_t frames) noexcept override {
    for (std::uint32_t i = 0; i < frames; ++i) {
      l[i] = l[i] * scale_ + offset_;
      r[i] = r[i] * scale_ + offset_;
    }
  }
  void set_bypassed(bool) noexcept override {}
  [[nodiscard]] std::uint32_t latency_samples() const noexcept override { return 0; }
  void set_transport(const plugins::PluginTransport&) noexcept override {}
  void set_midi_events(const plugins::PluginMidiEvent*, std::size_t) noexcept override {}

 private:
  float scale_, offset_;
};

InsertSlot affine_slot(const char* id, float scale, float offset) {
  InsertSlot slot;
  slot.id = id;
  slot.instance = plugins::make_owned_as<plugins::PluginInsert, AffineInsert>(scale, offset);
  return slot;
}

// Places the named inserts one after another. fader_split is the number of entries ahead of the
// fader, and parallel_split is the number that go to the first branch.
Owned<InsertLayout> layout_of(InsertLayoutMode mode, std::vector<std::string> refs, std::uint16_t fader_split,
                              std::uint16_t parallel_split = 0) {
  Owned<InsertLayout> l = make_owned<InsertLayout>();
  l->mode = mode;
  for (std::size_t i = 0; i < refs.size(); ++i) {
    l->references[i] = refs[i];
    // An entry holds the index of its name in references, not the name, so both are filled with
    // the same i. The index has to fit in eight bits.
    l->entries.push_back({InsertLayoutEntry::Kind::PluginSlot, static_cast<std::uint8_t>(i), 0});
  }
  l->reference_count = refs.size();
  l->fader_split = fader_split;
  l->parallel_split = parallel_split;
  return l;
}

TEST(TrackStrip, InsertLayoutPlacesInsertsAroundTheFader) {
  struct Case {
    const char* what;
    std::function<Owned<InsertLayout>()> layout;
    // Traced by hand with input 0.2 and fader 0.5. Split after one insert: 1.2 × 0.5 + 1 = 1.6;
    // both after the fader: 0.1 + 2 = 2.1.
    float expect_l;
  };
  // Input 0.2, fader 0.5; insert "add" adds 1, "add2" adds 1 as well.
  const Case cases[] = {
      {"no layout: list order before the fader", [] { return Owned<InsertLayout>(); }, (0.2F + 1 + 1) * 0.5F},
      {"serial after the fader", [] { return layout_of(InsertLayoutMode::SerialAfterFader, {"add", "add2"}, 0); },
       0.2F * 0.5F + 2.0F},
      {"split: one before, one after",
       [] { return layout_of(InsertLayoutMode::SerialAfterFader, {"add", "add2"}, 1); }, (0.2F + 1) * 0.5F + 1.0F},
      {"parallel branches",
       [] {
         // Each branch starts from the same faded 0.1 and holds one insert, so both reach 1.1
         // before their gains. The sum is 1.1 × 0.25 + 1.1 × 0.5 = 0.825.
         auto l = layout_of(InsertLayoutMode::ParallelAfterFader, {"add", "add2"}, 0, 1);
         l->branch_a_gain = 0.5F;
         l->branch_b_gain = 0.25F;
         return l;
       },
       (0.1F + 1.0F) * 0.25F + (0.1F + 1.0F) * 0.5F},
      {"missing reference skipped, unplaced insert still runs after the fader",
       [] { return layout_of(InsertLayoutMode::SerialAfterFader, {"ghost", "add"}, 0); }, 0.1F + 2.0F},
      {"unplaced before the fader in mode 2",
       [] { return layout_of(InsertLayoutMode::AllBeforeFader, {"add"}, 0); }, (0.2F + 2.0F) * 0.5F},
  };
  for (const Case& c : cases) {
    TrackStrip s = new_track_strip("t", false);
    s.fader = 0.5F;
    // Puts the ramp at its target. From unity the fader would still be moving after 32 frames and
    // the expected values would not hold.
    s.current.gain = 0.5F;
    s.inserts.push_back(affine_slot("add", 1.0F, 1.0F));
    s.inserts.push_back(affine_slot("add2", 1.0F, 1.0F));
    // The first case gives a null layout, which stands for plain list order ahead of the fader.
    s.layout = c.layout();
    fill(s, 0.2F, 32);
    (void)process_strip_rt(s, block_of(32));
    EXPECT_NEAR(s.post_l[31], c.expect_l, 1e-6) << c.what;
    // The post-fader meter has to include the inserts placed after the fader, so it matches the
    // final output.
    EXPECT_NEAR(s.meters.post_peak_l, std::fabs(c.expect_l), 1e-6) << c.what;
  }
}

// The chain limiter ends the chain wherever the layout puts its kinds: after
// the last group before the fader, after it, or (with plug-ins only) before
// the fader. A doubling insert sits ahead of the chain in each layout.
TEST(TrackStrip, ChainLimiterRunsAtTheEndOfTheChainUnderEveryLayout) {
  struct Case {
    const char* what;
    InsertLayoutMode mode;
    bool group;
    std::uint16_t fader_split;
    float fader;
    // Depends on what follows the limiter. With -6 dB, about 0.501, the bound is halved to about
    // 0.25 when the fader comes after it and stays at 0.501 when the fader comes before. The third
    // bound counts both the insert's doubling and the fader as acting after the limiter.
    float ceiling;  // the largest |post| the limiter allows
  };
  const float c6 = std::pow(10.0F, -6.0F / 20.0F);
  const Case cases[] = {
      {"group before the fader", InsertLayoutMode::AllBeforeFader, true, 0, 0.5F, 0.5F * c6},
      {"group after the fader", InsertLayoutMode::SerialAfterFader, true, 1, 0.5F, c6},
      {"plug-ins only", InsertLayoutMode::AllBeforeFader, false, 0, 0.5F, 0.5F * 2.0F * c6},
  };
  for (const Case& c : cases) {
    TrackStrip s = new_track_strip("t", false);
    s.fader = c.fader;
    s.current.gain = c.fader;
    s.inserts.push_back(affine_slot("x2", 2.0F, 0.0F));
    // Everything else in the chain is off, so a lower peak can only come from the limiter.
    core::FxParams p = core::fx_params_all_off();
    p.limiter_on = 1;
    p.limiter_ceiling = -6.0F;
    p.limiter_threshold = -8.0F;
    s.chains.push_back(build_fx_chain(48000.0F, clone_fx_params(p)));
    Owned<InsertLayout> l = layout_of(c.mode, {"x2"}, c.fader_split);
    if (c.group) {
      // One group entry spans all effect kinds, and chain_order lists them in their natural order.
      // Without it the layout holds just the plug-in and says nothing about where the chain goes.
      l->entries.push_back({InsertLayoutEntry::Kind::EffectGroup, 0, static_cast<std::uint8_t>(kEffectKinds)});
      for (std::size_t k = 0; k < kEffectKinds; ++k) l->chain_order[k] = static_cast<std::uint8_t>(k);
    }
    s.layout = std::move(l);
    float peak = 0.0F;
    float reduction = 0.0F;
    for (int blk = 0; blk < 40; ++blk) {
      for (std::uint32_t i = 0; i < 128; ++i) {
        // The phase counts on across blocks, so there is no jump at a block edge. After doubling,
        // the input reaches 1.8, well above the limiter's ceiling.
        const float x = 0.9F * static_cast<float>(std::cos(0.05 * (blk * 128 + i)));
        s.in_l[i] = s.in_r[i] = x;
      }
      (void)process_strip_rt(s, block_of(128));
      // The first ten blocks, 1280 frames, are left for the limiter to settle and do not count
      // towards the peak.
      if (blk >= 10) {
        for (std::uint32_t i = 0; i < 128; ++i) peak = std::max(peak, std::fabs(s.post_l[i]));
      }
      reduction = std::max(reduction, s.chains.front()->telemetry[42]);
    }
    EXPECT_LE(peak, c.ceiling * 1.0001F) << c.what;
    // A lower bound as well, so that a silent or far too quiet output does not pass as limited.
    EXPECT_GT(peak, c.ceiling * 0.8F) << c.what;
    EXPECT_GT(reduction, 0.0F) << c.what;
  }
}

TEST(TrackStrip, SlotStereoModesAndWetMixShapeAnInsert) {
  struct Case {
    // With L = 1 and R = 0, mid and side are both 0.5. Inverting only the mid gives L = -0.5 + 0.5
    // = 0 and R = -0.5 - 0.5 = -1; inverting only the side gives 0 and 1. In Normal mode a mix of
    // 0.25 gives 0.75 × 1 + 0.25 × -1 = 0.5.
    SlotStereoMode mode;
    float mix, l, r;
  };
  // An inverting insert on L = 1, R = 0.
  const Case cases[] = {
      {SlotStereoMode::Normal, 1.0F, -1.0F, 0.0F},  {SlotStereoMode::MidOnly, 1.0F, 0.0F, -1.0F},
      {SlotStereoMode::SideOnly, 1.0F, 0.0F, 1.0F}, {SlotStereoMode::MidSide, 1.0F, -1.0F, 0.0F},
      {SlotStereoMode::Normal, 0.5F, 0.0F, 0.0F},   {SlotStereoMode::Normal, 0.25F, 0.5F, 0.0F},
  };
  for (const Case& c : cases) {
    InsertSlot slot = affine_slot("inv", -1.0F, 0.0F);
    // dl and dr are work buffers the caller provides, as long as the block, so the insert run has
    // no need to allocate them.
    std::vector<float> l{1.0F}, r{0.0F}, dl(1), dr(1);
    std::uint32_t bypassed = 0;
    process_insert_slot_rt(slot, l.data(), r.data(), 1, InsertRun{c.mix, c.mode, dl.data(), dr.data()}, 1.0,
                           bypassed);
    EXPECT_FLOAT_EQ(l[0], c.l) << static_cast<int>(c.mode) << " mix " << c.mix;
    EXPECT_FLOAT_EQ(r[0], c.r) << static_cast<int>(c.mode) << " mix " << c.mix;
  }
}

// Records the rendering-insert word while it is inside `process`.
class WordWatchingInsert final : public plugins::PluginInsert {
 public:
  explicit WordWatchingInsert(std::vector<std::uint64_t>* seen) : seen_(seen) {}
  // Reads the word from inside the call, the one moment when it should name this insert.
  void process(float*, float*, std::uint32_t) noexcept override { seen_->push_back(plugins::rendering_insert_word().load()); }
  void set_bypassed(bool) noexcept override {}
  [[nodiscard]] std::uint32_t latency_samples() const noexcept override { return 0; }
  void set_transport(const plugins::PluginTransport&) noexcept override {}
  void set_midi_events(const plugins::PluginMidiEvent*, std::size_t) noexcept override {}

 private:
  std::vector<std::uint64_t>* seen_;
};

TEST(TrackStrip, TheRenderingWordNamesEachInsertOnlyWhileItProcesses) {
  TrackStrip s = new_track_strip("t", false);
  std::vector<std::uint64_t> seen;
  // Two different identities, neither of them 0, so a word left over from the first insert or not
  // set at all would be noticed.
  for (std::uint64_t identity : {11U, 22U}) {
    InsertSlot slot;
    slot.id = std::to_string(identity);
    slot.identity = identity;
    slot.instance = plugins::make_owned_as<plugins::PluginInsert, WordWatchingInsert>(&seen);
    s.inserts.push_back(std::move(slot));
  }
  (void)process_strip_rt(s, block_of(64));
  EXPECT_EQ(seen, (std::vector<std::uint64_t>{11U, 22U}));
  // After the last insert the word is back at 0, which here stands for no insert.
  EXPECT_EQ(plugins::rendering_insert_word().load(), 0U);
}

TEST(TrackStrip, GuardedStripWithoutBlocksFadesTheHeldSampleToSilence) {
  TrackStrip s = new_track_strip("t", false);
  s.guard_state = GuardState::Guarded;
  // Opposite signs and different sizes on the two sides, so a swapped channel shows.
  s.hold_l = 0.8F;
  s.hold_r = -0.4F;
  for (int b = 0; b < 3; ++b) {
    (void)process_strip_rt(s, block_of(48));
    // The fade is linear over 64 frames, the held sample times 1 - i / 64: half at frame 32 and
    // three quarters at frame 16.
    if (b == 0) {
      EXPECT_FLOAT_EQ(s.in_l[0], 0.8F);
      EXPECT_FLOAT_EQ(s.in_l[32], 0.8F * 0.5F);
      EXPECT_FLOAT_EQ(s.in_r[16], -0.4F * 0.75F);
    }
    // Blocks of 48 frames make the fade run over a block edge. Frame 15 here is frame 63 of the
    // fade, with 1/64 left, and frame 16 is the first silent one.
    if (b == 1) {
      EXPECT_FLOAT_EQ(s.in_l[15], 0.8F / 64.0F);
      EXPECT_EQ(s.in_l[16], 0.0F);
    }
    if (b == 2) {
      EXPECT_EQ(s.in_l[0], 0.0F);
    }
  }
  // A block without data counts as an underrun even once the fade has ended.
  EXPECT_EQ(s.guard_underruns, 3U);
}

// A held fader takes its pre- and post-fader meters in the same pass as the
// products; the meters and the output must be those of the separate form
// (meter, multiply, meter, each sum and peak taken frame by frame) bit for
// bit, also with a NaN, an infinity and negative zeros in the input, and
// while the fader still ramps (the separate form runs then).
TEST(TrackStrip, HeldFaderMetersMatchTheSeparateFormBitForBit) {
  // Compared as bits because == takes -0 for 0 and finds a NaN unequal to itself.
  auto bits = [](float v) { return std::bit_cast<std::uint32_t>(v); };
  // measure's own loop: peaks ignore NaN, sums of squares frame by frame.
  auto reference = [](const float* l, const float* r, std::uint32_t n, float* out) {
    float pl = 0.0F, pr = 0.0F, sl = 0.0F, sr = 0.0F;
    for (std::uint32_t i = 0; i < n; ++i) {
      // A compare with NaN is false, so the peak skips it, while the sums below do take it in and
      // make the RMS a NaN.
      if (std::fabs(l[i]) > pl) pl = std::fabs(l[i]);
      if (std::fabs(r[i]) > pr) pr = std::fabs(r[i]);
      // Float sums depend on their order, so adding one frame after another is part of what the
      // strip has to reproduce.
      sl += l[i] * l[i];
      sr += r[i] * r[i];
    }
    out[0] = pl;
    out[1] = pr;
    // Without this case zero frames would give 0 / 0, a NaN.
    out[2] = n == 0 ? 0.0F : std::sqrt(sl / static_cast<float>(n));
    out[3] = n == 0 ? 0.0F : std::sqrt(sr / static_cast<float>(n));
  };
  struct Case {
    const char* what;
    float fader, pan;
    bool phase;
    std::uint32_t frames;
    float poison;  // written at frame 7 of the left input when not 0
    enum Input { Signal, PlusZero, MinusZero } input = Signal;
  };
  const Case cases[] = {
      {"unity centre", 1.0F, 0.0F, false, 512, 0.0F},
      {"0.7 left, odd length", 0.7F, -0.3F, false, 61, 0.0F},
      {"phase, right", 0.25F, 0.9F, true, 128, 0.0F},
      {"NaN in the input", 0.5F, 0.2F, false, 256, std::nanf("")},
      {"infinity in the input", 0.5F, 0.0F, false, 64, std::numeric_limits<float>::infinity()},
      {"zero frames", 0.8F, 0.0F, false, 0, 0.0F},
      // Silence is measured without the loop; it must read as the loop reads.
      {"silence", 1.0F, 0.0F, false, 256, 0.0F, Case::PlusZero},
      {"silence, 0.6 right", 0.6F, 0.4F, false, 200, 0.0F, Case::PlusZero},
      {"silence through a phase flip (products -0)", 0.5F, 0.0F, true, 128, 0.0F, Case::PlusZero},
      {"silence written as -0", 0.8F, -0.5F, false, 96, 0.0F, Case::MinusZero},
      {"silence with a NaN", 0.7F, 0.0F, false, 64, std::nanf(""), Case::PlusZero},
  };
  for (const Case& c : cases) {
    TrackStrip s = new_track_strip("t", false);
    s.fader = c.fader;
    s.pan = c.pan;
    s.phase_invert = c.phase;
    // Enough blocks for the fader to ramp from unity and settle, so both the ramping and the held
    // way of working are compared.
    for (int b = 0; b < 300; ++b) {
      const std::uint32_t n = c.frames;
      for (std::uint32_t i = 0; i < n; ++i) {
        // Every fifth frame is -0, whose sign bit has to survive the multiplication.
        s.in_l[i] = i % 5 == 0 ? -0.0F : 0.3F * std::sin(0.01F * static_cast<float>(i + 7 * b));
        s.in_r[i] = 0.2F * std::cos(0.013F * static_cast<float>(i + 3 * b));
        if (c.input != Case::Signal) s.in_l[i] = s.in_r[i] = c.input == Case::PlusZero ? 0.0F : -0.0F;
      }
      // Comes after the silence is written, or the NaN in the silent case would be overwritten.
      // NaN != 0 is true, so that case gets in here as well.
      if (c.poison != 0.0F && n > 7) s.in_l[7] = c.poison;
      // Copied before the call, since the strip may change its inputs while it works.
      const std::vector<float> in_l(s.in_l.begin(), s.in_l.begin() + n);
      const std::vector<float> in_r(s.in_r.begin(), s.in_r.begin() + n);
      const dsp::GainRampValues before = s.current;
      (void)process_strip_rt(s, block_of(n));
      float pre[4];
      reference(in_l.data(), in_r.data(), n, pre);
      EXPECT_EQ(bits(s.meters.peak_l), bits(pre[0])) << c.what << " block " << b;
      EXPECT_EQ(bits(s.meters.peak_r), bits(pre[1])) << c.what << " block " << b;
      EXPECT_EQ(bits(s.meters.rms_l), bits(pre[2])) << c.what << " block " << b;
      EXPECT_EQ(bits(s.meters.rms_r), bits(pre[3])) << c.what << " block " << b;
      // Equal gains before and after mean that the ramp stood still for the whole block. Otherwise
      // the gain differs from frame to frame and only the meters are checked.
      if (s.current.gain == before.gain && s.current.left == before.left && s.current.right == before.right) {
        // Held: the products of the held gains.
        const float gl = s.current.left * s.current.gain;
        // The two gains are multiplied first and the sample second. Multiplying the sample by one
        // gain after the other could round differently in the last bit.
        const float gr = s.current.gain * s.current.right;
        for (std::uint32_t i = 0; i < n; ++i) {
          ASSERT_EQ(bits(s.post_l[i]), bits(in_l[i] * gl)) << c.what << " block " << b << " frame " << i;
          ASSERT_EQ(bits(s.post_r[i]), bits(in_r[i] * gr)) << c.what << " block " << b << " frame " << i;
        }
      }
      float post[4];
      // Measured on the output the strip really wrote, so this check also holds for blocks in
      // which the fader still moves.
      reference(s.post_l.data(), s.post_r.data(), n, post);
      EXPECT_EQ(bits(s.meters.post_peak_l), bits(post[0])) << c.what << " block " << b;
      EXPECT_EQ(bits(s.meters.post_peak_r), bits(post[1])) << c.what << " block " << b;
      EXPECT_EQ(bits(s.meters.post_rms_l), bits(post[2])) << c.what << " block " << b;
      EXPECT_EQ(bits(s.meters.post_rms_r), bits(post[3])) << c.what << " block " << b;
    }
    // The fader ramped in from unity and then held.
    if (c.frames > 0) {
      // Zero frames would leave the ramp where it started, so that case is left out. With the
      // phase inverted the gain settles at the negative fader value.
      EXPECT_EQ(s.current.gain, c.phase ? -c.fader : c.fader) << c.what;
    }
  }
}

// A level's strips run as a list feed their loudness meters two at a time;
// every strip must end as strip-by-strip processing leaves it: the same
// post-fader samples, meters and loudness state, for an odd number of
// strips taken out of row order, one of them silent and one with a NaN.
TEST(TrackStrip, StripListMatchesStripByStripBitForBit) {
  // An odd number, so that one strip is left without a partner when they are measured in pairs.
  constexpr std::size_t kStrips = 5;
  constexpr std::uint32_t kFrames = 128;
  auto make = [] {
    std::vector<TrackStrip> rows;
    for (std::size_t k = 0; k < kStrips; ++k) {
      rows.push_back(new_track_strip("t" + std::to_string(k), false));
      // Every strip gets its own fader and pan, so results that end up in the wrong row do not
      // match.
      rows.back().fader = 0.5F + 0.1F * static_cast<float>(k);
      rows.back().pan = -0.4F + 0.2F * static_cast<float>(k);
    }
    return rows;
  };
  std::vector<TrackStrip> listed = make();
  std::vector<TrackStrip> single = make();
  // If pairs are taken in this order, strip 4 with its NaN goes together with the silent strip 2,
  // and anything leaking from one to the other would show in strip 2.
  const std::vector<std::uint32_t> order{3, 0, 4, 2, 1};
  auto feed = [](std::vector<TrackStrip>& rows, std::uint32_t block) {
    for (std::size_t k = 0; k < rows.size(); ++k) {
      for (std::uint32_t i = 0; i < kFrames; ++i) {
        const float t = static_cast<float>(block * kFrames + i);
        const float v = k == 2 ? 0.0F : 0.3F * std::sin(0.01F * t * static_cast<float>(k + 1));
        rows[k].in_l[i] = v;
        // A single NaN in one block, on the right side only; the later blocks then compare the
        // state it leaves behind.
        rows[k].in_r[i] = k == 4 && block == 20 && i == 5 ? std::nanf("") : 0.5F * v;
      }
    }
  };
  auto bits = [](float v) { return std::bit_cast<std::uint32_t>(v); };
  for (std::uint32_t block = 0; block < 120; ++block) {
    feed(listed, block);
    feed(single, block);
    // The loudness is fed inside this call for the whole list, while the line below does the same
    // work strip by strip on the second set.
    process_strips_rt(listed, order, block_of(kFrames));
    for (std::uint32_t r : order) (void)process_strip_rt(single[r], block_of(kFrames));
    for (std::size_t k = 0; k < kStrips; ++k) {
      const TrackStrip& a = listed[k];
      const TrackStrip& b = single[k];
      for (std::uint32_t i = 0; i < kFrames; ++i) {
        ASSERT_EQ(bits(a.post_l[i]), bits(b.post_l[i])) << k << " block " << block;
        ASSERT_EQ(bits(a.post_r[i]), bits(b.post_r[i])) << k << " block " << block;
      }
      ASSERT_EQ(bits(a.meters.lufs), bits(b.meters.lufs)) << k << " block " << block;
      ASSERT_EQ(bits(a.meters.post_rms_l), bits(b.meters.post_rms_l)) << k << " block " << block;
      // The running sums are compared too, as 64-bit patterns, because a small difference in them
      // could stay hidden in the rounded loudness value for many blocks.
      ASSERT_EQ(std::bit_cast<std::uint64_t>(a.loudness.block_sum_left),
                std::bit_cast<std::uint64_t>(b.loudness.block_sum_left))
          << k << " block " << block;
      ASSERT_EQ(std::bit_cast<std::uint64_t>(a.loudness.relative_sum),
                std::bit_cast<std::uint64_t>(b.loudness.relative_sum))
          << k << " block " << block;
      // The state of the filter ahead of the loudness sums, for the side on which the NaN came in.
      ASSERT_EQ(bits(a.loudness.right_highpass.y1), bits(b.loudness.right_highpass.y1)) << k << " block " << block;
    }
  }
  EXPECT_GT(listed[0].meters.lufs, -100.0F);  // the strips were measured
  // The silent strip stays at the floor, so it took nothing over from the strips measured along
  // with it.
  EXPECT_EQ(listed[2].meters.lufs, -100.0F);
}

}  // namespace
}  // namespace kv::audio
