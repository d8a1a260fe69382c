#include "audio/mixer/lookahead_guard.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <limits>
#include <stop_token>
#include <string>
#include <thread>

#include "../engine/render_harness.hpp"
#include "../support/offline_mixer.hpp"
#include "audio/engine/live_notes.hpp"
#include "audio/engine/rt_guard.hpp"

namespace kv::audio {
namespace {

using testing::make_track;

struct InstrumentLog {
  std::atomic<int> notes_off{0};
  std::atomic<int> blocks{0};
};

class ConstantInstrument final : public plugins::PluginInstrument {
 public:
  explicit ConstantInstrument(InstrumentLog* log) : log_(log) {}
  void process(float* l, float* r, std::uint32_t frames, const plugins::PluginMidiEvent*, std::size_t) noexcept override {
    std::fill_n(l, frames, 0.5F);
    std::fill_n(r, frames, -0.5F);
    log_->blocks.fetch_add(1);
  }
  [[nodiscard]] std::uint32_t latency_samples() const noexcept override { return 16; }
  [[nodiscard]] std::optional<plugins::AuxOutput> aux_output(std::uint32_t, std::uint32_t) noexcept override { return {}; }
  void all_notes_off() noexcept override { log_->notes_off.fetch_add(1); }
  void set_transport(const plugins::PluginTransport&) noexcept override {}

 private:
  InstrumentLog* log_;
};

class GuardFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ch_ = new_lookahead_channels();
    h_.ctx->lookahead = ch_.handle;
    h_.ctx->mixer = build_mixer_topology(std::vector<core::Track>{make_track("Inst"), make_track("T")}, 48000).topology;
    strip().instrument = plugins::make_owned_as<plugins::PluginInstrument, ConstantInstrument>(&log_);
  }
  void TearDown() override {
    h_.ctx->lookahead.reset();
    ch_.handle.reset();  // closes the control channel: the worker ends
    if (worker_.joinable()) worker_.join();
  }
  void start_worker() {
    worker_ = std::thread([rx = std::move(ch_.control_rx), tx = std::move(ch_.reply_tx)]() mutable {
      run_lookahead_guard(std::move(rx), std::move(tx));
    });
  }
  TrackStrip& strip() { return h_.ctx->mixer->rows[0]; }
  // One block: the guard steps, then the strip.
  void block(double now_ms) {
    run_lookahead_steps_rt(*h_.ctx, now_ms);
    StripBlock b;
    b.frames = 64;
    b.coef = strip_smoothing_coef(48000.0F);
    (void)process_strip_rt(strip(), b);
  }
  template <class Done>
  bool run_until(Done done, double now_ms) {
    for (int i = 0; i < 2000; ++i) {
      block(now_ms);
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    return false;
  }

  testing::RenderHarness h_;
  LookaheadChannels ch_;
  InstrumentLog log_;
  std::thread worker_;
};

TEST_F(GuardFixture, QuietInstrumentIsGuardedThenPlaysWorkerBlocksAndLiveNoteTakesItBack) {
  start_worker();
  h_.ctx->lookahead_enabled = true;
  strip().last_live_note_ms = 0.0;
  block(1000.0);  // only 1000 ms quiet: stays direct
  EXPECT_EQ(strip().guard_state, GuardState::None);
  ASSERT_TRUE(run_until([&] { return strip().in_l[0] == 0.5F && strip().guard_link; }, 5000.0));
  EXPECT_EQ(strip().guard_state, GuardState::Guarded);
  EXPECT_FALSE(strip().instrument);
  EXPECT_EQ(strip().guarded_latency, 16U);
  EXPECT_TRUE(h_.ctx->latency_dirty);
  EXPECT_EQ(strip().in_r[63], -0.5F);

  note_live_activity_rt(*h_.ctx, strip(), 6000.0);
  EXPECT_EQ(strip().guard_state, GuardState::ReleasePending);
  EXPECT_FALSE(strip().guard_link);
  ASSERT_TRUE(run_until([&] { return strip().guard_state == GuardState::None; }, 6000.0));
  ASSERT_TRUE(strip().instrument);
  EXPECT_GE(log_.notes_off.load(), 2);  // on hand-over and on return
}

TEST_F(GuardFixture, ALiveNoteForTheTrackStampsItsStripAndAsksTheInstrumentBack) {
  start_worker();
  h_.ctx->lookahead_enabled = true;
  ASSERT_TRUE(run_until([&] { return static_cast<bool>(strip().guard_link); }, 5000.0));
  LiveNoteEvent e;
  e.is_on = 1;
  e.note = 60;
  e.velocity = 100;
  e.arrival_ms = 5000.0;
  e.track_id = inline_str64("Inst");
  play_live_note_rt(*h_.ctx, e, 0);
  EXPECT_EQ(strip().last_live_note_ms, 5000.0);
  EXPECT_EQ(strip().guard_state, GuardState::ReleasePending);
  ASSERT_TRUE(run_until([&] { return strip().guard_state == GuardState::None && strip().instrument; }, 5000.0));
  block(6400.0);  // only 1400 ms after the note: stays on the audio thread
  EXPECT_EQ(strip().guard_state, GuardState::None);

  // Another track's note leaves this strip alone.
  e.track_id = inline_str64("T");
  e.arrival_ms = 6500.0;
  play_live_note_rt(*h_.ctx, e, 0);
  EXPECT_EQ(strip().last_live_note_ms, 5000.0);
  EXPECT_EQ(h_.ctx->mixer->rows[1].last_live_note_ms, 6500.0);

  // A note without a usable stamp plays at once and counts as arriving at
  // the block's start, for a note-off too.
  h_.observer->heartbeat_ms.store(7000.0);
  e.track_id = inline_str64("Inst");
  e.is_on = 0;
  for (const double stamp : {-1.0, std::numeric_limits<double>::quiet_NaN()}) {
    strip().last_live_note_ms = 0.0;
    e.arrival_ms = stamp;
    play_live_note_rt(*h_.ctx, e, 0);
    EXPECT_EQ(strip().last_live_note_ms, 7000.0) << stamp;
  }
}

TEST_F(GuardFixture, SwitchingTheFeatureOffReleasesGuardedStrips) {
  start_worker();
  h_.ctx->lookahead_enabled = true;
  ASSERT_TRUE(run_until([&] { return static_cast<bool>(strip().guard_link); }, 5000.0));
  h_.ctx->lookahead_enabled = false;
  ASSERT_TRUE(run_until([&] { return strip().guard_state == GuardState::None && strip().instrument; }, 5000.0));
}

TEST_F(GuardFixture, FullControlChannelKeepsTheInstrumentOnItsStrip) {
  // No worker: fill the control channel first.
  for (std::size_t i = 0; i < kLookaheadControlCapacity; ++i) {
    ASSERT_TRUE(ch_.handle->control.try_send(GuardControl{GuardKey::make("x"), nullptr}));
  }
  h_.ctx->lookahead_enabled = true;
  block(5000.0);
  EXPECT_EQ(strip().guard_state, GuardState::None);
  ASSERT_TRUE(strip().instrument);  // kept, retried on a later block
  (void)ch_.control_rx.try_recv();
  block(5001.0);
  EXPECT_EQ(strip().guard_state, GuardState::Guarded);
  EXPECT_FALSE(strip().instrument);
}

TEST_F(GuardFixture, MonitoredOrMultiOutStripsAreNeverGuarded) {
  h_.ctx->lookahead_enabled = true;
  strip().input_monitored = true;
  block(5000.0);
  EXPECT_EQ(strip().guard_state, GuardState::None);
  strip().input_monitored = false;
  strip().routes.push_back(MultiOutRoute{new_delay_ring(), 1, 2});
  block(5000.0);
  EXPECT_EQ(strip().guard_state, GuardState::None);
  EXPECT_TRUE(strip().instrument);
}

// The audio thread drops its share of a key while another thread (the
// collector, retiring a strip) drops the other share. Each order is forced
// here, the other thread held until the first release is done: whichever
// goes last, the free never happens on the audio thread (in guard builds a
// free there aborts). A last share goes to the worker instead.
TEST(GuardKeys, TheAudioThreadNeverFreesTheLastShareWhicheverReleaseGoesFirst) {
  struct Case {
    const char* what;
    bool other_first;
  };
  for (const Case c : {Case{"the other share goes first: the audio thread holds the last", true},
                       Case{"the audio thread goes first: the other thread holds the last", false}}) {
    SCOPED_TRACE(c.what);
    LookaheadChannels ch = new_lookahead_channels();
    GuardKey key = GuardKey::make("a track id long enough to live on the heap");
    GuardKey other = key;
    std::latch may_release(1);  // opened by the side that goes first
    std::latch released(1);
    std::uint32_t owners_left_to_other = 0;
    std::thread collector([&] {
      if (!c.other_first) may_release.wait();
      owners_left_to_other = other.owners();
      other.reset();
      released.count_down();
    });
    if (c.other_first) released.wait();
    {
      const RtGuardScope realtime;
      dispose_key_rt(*ch.handle, key);
    }
    EXPECT_FALSE(key);
    may_release.count_down();
    collector.join();
    auto sent = ch.control_rx.try_recv();
    if (c.other_first) {
      ASSERT_TRUE(sent.has_value()) << "the last share stayed on the audio side";
      EXPECT_EQ(sent->key.owners(), 1U);  // the worker's to free
      EXPECT_EQ(*sent->key, "a track id long enough to live on the heap");
      EXPECT_FALSE(sent->instrument);
    } else {
      EXPECT_FALSE(sent.has_value()) << "a share another thread still held went to the worker";
      EXPECT_EQ(owners_left_to_other, 1U);  // freed by the other thread's reset
    }
    EXPECT_FALSE(ch.control_rx.try_recv().has_value());
    EXPECT_TRUE(ch.handle->parked_keys.empty());
  }
}

// The same two releases left to race, round after round, so that the other
// share also goes between the audio thread's look at the count and its
// release. How each round falls is not for the test to say: every round
// must end with the audio side's share gone and at most one key, its last
// share, sent to the worker.
TEST(GuardKeys, TheAudioThreadNeverFreesAKeyDroppedElsewhereAtTheSameMoment) {
  LookaheadChannels ch = new_lookahead_channels();
  std::atomic<std::uint32_t> round{0};
  std::atomic<std::uint32_t> done{0};
  GuardKey other;
  std::jthread collector([&](std::stop_token stop) {
    std::uint32_t seen = 0;
    while (!stop.stop_requested()) {
      const std::uint32_t r = round.load();
      if (r == seen) continue;
      seen = r;
      other.reset();
      done.store(r);
    }
  });
  constexpr std::uint32_t kRounds = 20000;
  for (std::uint32_t r = 1; r <= kRounds; ++r) {
    GuardKey key = GuardKey::make("a track id long enough to live on the heap " + std::to_string(r));
    other = key;
    {
      const RtGuardScope realtime;
      round.store(r);
      dispose_key_rt(*ch.handle, key);
    }
    while (done.load() != r) {
    }
    ASSERT_FALSE(key) << "round " << r;
    if (auto c = ch.control_rx.try_recv()) {
      ASSERT_EQ(c->key.owners(), 1U) << "round " << r;  // the worker's to free
    }
    ASSERT_FALSE(ch.control_rx.try_recv().has_value()) << "round " << r;
  }
  EXPECT_TRUE(ch.handle->parked_keys.empty());
}

TEST(GuardKeys, ReleaseUnlessLastKeepsTheLastShare) {
  GuardKey a = GuardKey::make("k");
  GuardKey b = a;
  EXPECT_EQ(a.owners(), 2U);
  EXPECT_TRUE(b.release_unless_last());
  EXPECT_FALSE(b);
  EXPECT_FALSE(a.release_unless_last());
  EXPECT_TRUE(a);
  EXPECT_EQ(*a, "k");
  EXPECT_EQ(a.owners(), 1U);
}

}  // namespace
}  // namespace kv::audio
