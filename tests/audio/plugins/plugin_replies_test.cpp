// The audio side of the host thread's install replies: inserts land on
// their strips (or wait for them), removals retire what they take out, full
// lists refuse or evict, and none of it allocates or frees on the audio
// thread. Also the host thread's reply backlog and wait choice.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "audio/engine/plugin_replies.hpp"
#include "audio/engine/retired_object.hpp"
#include "audio/engine/rt_guard.hpp"
#include "audio/mixer/mixer_topology.hpp"
#include "audio/mixer/track_strip.hpp"
#include "core/session/records.hpp"
#include "plugins/plugin_host_loop.hpp"

namespace kv::audio {
namespace {

// Plays the audio side on the test's own thread, with a fixture that also stands in for the host
// thread that sends and the collector thread that frees. A reply passes through a bounded channel
// and a drain, or goes straight to a handler, and its insert ends up on a strip, in the link's
// pending list or in the collector's channel. Each insert counts itself in an int the test owns,
// so the count tells a retired insert from a freed one: it falls only when the object is
// destroyed. The closing tests turn to the host thread: its backlog, its wait times and the status
// it publishes during a load.
struct CountingInsert final : plugins::PluginInsert {
  explicit CountingInsert(int* alive) : alive_(alive) { ++*alive_; }
  ~CountingInsert() override { --*alive_; }
  void process(float* left, float* right, std::uint32_t frames) noexcept override {
    for (std::uint32_t i = 0; i < frames; ++i) {
      left[i] *= 0.5F;
      right[i] *= 0.5F;
    }
  }
  void set_bypassed(bool) noexcept override {}
  [[nodiscard]] std::uint32_t latency_samples() const noexcept override { return 0; }
  void set_transport(const plugins::PluginTransport&) noexcept override {}
  void set_midi_events(const plugins::PluginMidiEvent*, std::size_t) noexcept override {}
  // Not owned. The int must outlive each insert pointing at it, since the destructor writes
  // through it.
  int* alive_;
};

struct Fixture {
  // Declared first so it is destroyed last: inserts still held by the collector or the link count
  // themselves out while the members below are torn down. Tests declare their topology after the
  // fixture for the same reason.
  int alive = 0;
  CollectorChannel collector = new_collector_channel(256);
  bool latency_dirty = false;
  std::uint64_t refused = 0;
  std::shared_ptr<PluginReplyLink> link;
  kv::core::BoundedSender<plugins::InsertInstall> insert_tx;
  kv::core::BoundedSender<plugins::InstrumentInstall> instrument_tx;

  // Splits both channels: the sending halves stay here as the host side, the receiving halves move
  // into the link that the audio side drains.
  Fixture() {
    auto [itx, irx] = kv::core::bounded_channel<plugins::InsertInstall>(plugins::kPluginInstallCapacity);
    auto [ntx, nrx] = kv::core::bounded_channel<plugins::InstrumentInstall>(plugins::kPluginInstallCapacity);
    insert_tx = std::move(itx);
    instrument_tx = std::move(ntx);
    link = new_plugin_reply_link(std::move(irx), std::move(nrx));
  }
  // The sink only points into the fixture, so a fresh one per call is fine: the dirty flag and the
  // refusal count carry on from one call to the next.
  PluginReplySink sink() {
    PluginReplySink s;
    s.collector = &collector.link;
    s.latency_dirty = &latency_dirty;
    s.refused = &refused;
    return s;
  }
  // Each call creates a live insert and raises the count by one. A removal is the same message
  // with an empty insert, written out by hand in the tests.
  plugins::InsertInstall install(const std::string& track, const std::string& id) {
    return plugins::InsertInstall{track, id, plugins::make_owned_as<plugins::PluginInsert, CountingInsert>(&alive)};
  }
  // What the collector thread does: frees everything retired so far.
  void collect() {
    // The received object is a temporary that dies with the loop condition, so receiving it is
    // what frees it. The loop ends when the channel is empty.
    while (collector.receiver.try_recv()) {
    }
  }
};

Owned<MixerTopology> topology_with(const std::vector<std::string>& ids) {
  std::vector<core::Track> tracks;
  for (const std::string& id : ids) {
    core::Track t;
    t.id = id;
    tracks.push_back(t);
  }
  return build_mixer_topology(tracks, 48000).topology;
}

// The id must be one the topology was built with, as the lookup result is used unchecked. The
// reference lasts only as long as that topology.
TrackStrip& strip_of(MixerTopology& m, const std::string& id) { return m.rows[m.id_map.find(id)->second]; }

TEST(PluginReplies, InsertInstallsOnItsStripAndRemovalRetiresIt) {
  Fixture f;
  Owned<MixerTopology> mixer = topology_with({"t1"});
  ASSERT_TRUE(f.insert_tx.try_send(f.install("t1", "fx-with-a-long-instance-id")).has_value());
  drain_plugin_replies_rt(mixer.get(), *f.link, f.sink());
  TrackStrip& s = strip_of(*mixer, "t1");
  ASSERT_EQ(s.inserts.size(), 1U);
  EXPECT_EQ(s.inserts[0].id, "fx-with-a-long-instance-id");
  EXPECT_EQ(s.inserts[0].identity, plugins::insert_identity_hash("t1", "fx-with-a-long-instance-id"));
  EXPECT_TRUE(f.latency_dirty);

  // Same track and instance id, but no object: this asks for the insert to be taken out.
  ASSERT_TRUE(f.insert_tx.try_send(plugins::InsertInstall{"t1", "fx-with-a-long-instance-id", {}}).has_value());
  drain_plugin_replies_rt(mixer.get(), *f.link, f.sink());
  EXPECT_TRUE(s.inserts.empty());
  EXPECT_EQ(f.alive, 1);  // retired, not freed on the audio side
  f.collect();
  EXPECT_EQ(f.alive, 0);
}

TEST(PluginReplies, AnInsertForATrackAddedLaterArrivesWithItsTopology) {
  Fixture f;
  Owned<MixerTopology> before = topology_with({"t1"});
  // The topology has no t2 yet, so the drain has to park this reply in the link instead of
  // dropping it.
  ASSERT_TRUE(f.insert_tx.try_send(f.install("t2", "fx")).has_value());
  drain_plugin_replies_rt(before.get(), *f.link, f.sink());
  EXPECT_EQ(f.link->pending_inserts.size(), 1U);
  Owned<MixerTopology> after = topology_with({"t1", "t2"});
  reoffer_pending_plugin_replies_rt(after.get(), *f.link, f.sink());
  EXPECT_TRUE(f.link->pending_inserts.empty());
  EXPECT_EQ(strip_of(*after, "t2").inserts.size(), 1U);
}

TEST(PluginReplies, ARemovalWithdrawsAPendingInstall) {
  Fixture f;
  // A null topology is handled like an unknown track: the install waits.
  handle_insert_reply_rt(nullptr, *f.link, f.install("t9", "fx"), f.sink());
  handle_insert_reply_rt(nullptr, *f.link, plugins::InsertInstall{"t9", "fx", {}}, f.sink());
  EXPECT_TRUE(f.link->pending_inserts.empty());
  f.collect();
  EXPECT_EQ(f.alive, 0);
}

TEST(PluginReplies, ThirtyThreePendingRepliesKeepTheNewestThirtyTwo) {
  Fixture f;
  for (int i = 0; i < 33; ++i) {
    handle_instrument_reply_rt(nullptr, *f.link,
                               plugins::InstrumentInstall{"track-" + std::to_string(i), Owned<plugins::PluginInstrument>(
                                                                                 nullptr, {})},
                               f.sink());
  }
  // Without an object nothing waits.
  EXPECT_TRUE(f.link->pending_instruments.empty());
  // Tracks t0 to t32 are offered; the last finds the list full and pushes out the oldest, t0,
  // leaving t1 in front.
  for (int i = 0; i < 33; ++i) handle_insert_reply_rt(nullptr, *f.link, f.install("t" + std::to_string(i), "fx"), f.sink());
  ASSERT_EQ(f.link->pending_inserts.size(), kPendingPluginReplies);
  EXPECT_EQ(f.link->pending_inserts.front().track_id, "t1");
  // Unchanged capacity shows the list never grew, which would have allocated on the audio thread.
  EXPECT_EQ(f.link->pending_inserts.capacity(), kPendingPluginReplies);
  f.collect();
  // 33 were created and the evicted one was freed by the collect; the other 32 still wait in the
  // link.
  EXPECT_EQ(f.alive, 32);
}

TEST(PluginReplies, AFullInsertListRefusesAndCounts) {
  Fixture f;
  Owned<MixerTopology> mixer = topology_with({"t1"});
  TrackStrip& s = strip_of(*mixer, "t1");
  // The limit is whatever capacity the topology build reserved, so the test follows it if that
  // changes.
  const std::size_t room = s.inserts.capacity();
  for (std::size_t i = 0; i < room; ++i) handle_insert_reply_rt(mixer.get(), *f.link, f.install("t1", std::to_string(i)), f.sink());
  ASSERT_EQ(s.inserts.size(), room);
  handle_insert_reply_rt(mixer.get(), *f.link, f.install("t1", "one-too-many"), f.sink());
  EXPECT_EQ(s.inserts.size(), room);
  EXPECT_EQ(s.inserts.capacity(), room);
  EXPECT_EQ(f.refused, 1U);
}

TEST(PluginReplies, InstallAndRemovalAllocateNothingOnTheAudioSide) {
  // Without the guard the scopes below would detect nothing and the test would pass without
  // checking anything.
  if (!rt_guard_enabled()) GTEST_SKIP() << "allocation guard not built";
  Fixture f;
  Owned<MixerTopology> mixer = topology_with({"a-track-id-longer-than-inline", "t2"});
  for (int round = 0; round < 50; ++round) {
    // Ids are too long for a string's inline buffer, so a copy made under the guard would have to
    // allocate. Three ids take turns over the fifty rounds.
    const std::string id = "instance-id-longer-than-inline-" + std::to_string(round % 3);
    ASSERT_TRUE(f.insert_tx.try_send(f.install("a-track-id-longer-than-inline", id)).has_value());
    ASSERT_TRUE(f.insert_tx.try_send(f.install("missing-track-with-a-long-id", id)).has_value());
    // Withdraws the install sent just before it, in the same drain, so the pending list is empty
    // again after each round.
    ASSERT_TRUE(f.insert_tx.try_send(plugins::InsertInstall{"missing-track-with-a-long-id", id, {}}).has_value());
    {
      // Covers the drain alone: building ids, inserts and messages allocates, and belongs to the
      // host side.
      RtGuardScope guard;
      drain_plugin_replies_rt(mixer.get(), *f.link, f.sink());
    }
    ASSERT_TRUE(f.insert_tx.try_send(plugins::InsertInstall{"a-track-id-longer-than-inline", id, {}}).has_value());
    {
      RtGuardScope guard;
      drain_plugin_replies_rt(mixer.get(), *f.link, f.sink());
    }
    f.collect();
  }
  EXPECT_TRUE(strip_of(*mixer, "a-track-id-longer-than-inline").inserts.empty());
  EXPECT_EQ(f.alive, 0);
}

TEST(PluginReplies, AStreamRebuildCarriesInsertsToTheNextTopology) {
  Fixture f;
  Owned<MixerTopology> old_mixer = topology_with({"t1"});
  handle_insert_reply_rt(old_mixer.get(), *f.link, f.install("t1", "fx"), f.sink());
  // Moves the inserts off the strips into the link's pending list, which must happen before the
  // old topology is destroyed.
  carry_plugins_over(*old_mixer, *f.link);
  old_mixer.reset();
  EXPECT_EQ(f.alive, 1);
  Owned<MixerTopology> fresh = topology_with({"t1"});
  reoffer_pending_plugin_replies_rt(fresh.get(), *f.link, f.sink());
  EXPECT_EQ(strip_of(*fresh, "t1").inserts.size(), 1U);
}

TEST(PluginHostLoop, RepliesThatDoNotFitWaitInOrderAndAreOfferedAgain) {
  int alive = 0;
  // Room for two: replies 0 and 1 go into the channel, 2 and 3 into the backlog.
  auto [tx, rx] = kv::core::bounded_channel<plugins::InsertInstall>(2);
  plugins::PluginReplyBacklog backlog;
  for (int i = 0; i < 4; ++i) {
    plugins::offer_insert_reply(backlog, tx, plugins::InsertInstall{"t", std::to_string(i), plugins::make_owned_as<plugins::PluginInsert, CountingInsert>(&alive)});
  }
  EXPECT_EQ(backlog.inserts.size(), 2U);
  std::vector<std::string> seen;
  // The first pass reads 0 and 1 and its flush sends 2 and 3; the second reads those; the third
  // finds nothing left.
  for (int pass = 0; pass < 3; ++pass) {
    while (auto got = rx.try_recv()) seen.push_back(got->instance_id);
    plugins::flush_plugin_replies(backlog, &tx, nullptr);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"0", "1", "2", "3"}));
  EXPECT_TRUE(backlog.empty());
}

TEST(PluginHostLoop, WaitFollowsWhatIsLoaded) {
  using std::chrono::milliseconds;
  // With nothing loaded and no flag set there is nothing to wake up for, so the wait has no limit.
  EXPECT_EQ(plugins::plugin_host_wait(false, 0.0, false), milliseconds::max());
  EXPECT_EQ(plugins::plugin_host_wait(true, 0.0, false), milliseconds(100));
  // Fractions are cut to whole milliseconds, 16.7 to 16, and the result is kept within 1 to 100:
  // 0.2 becomes 1 rather than a busy loop, 500 becomes 100.
  EXPECT_EQ(plugins::plugin_host_wait(true, 16.7, false), milliseconds(16));
  EXPECT_EQ(plugins::plugin_host_wait(true, 0.2, false), milliseconds(1));
  EXPECT_EQ(plugins::plugin_host_wait(true, 500.0, false), milliseconds(100));
  EXPECT_EQ(plugins::plugin_host_wait(false, 0.0, true), milliseconds(5));
}

// A polling pass sleeps until the nearest timer, never past its cap, and
// never a negative time for a late one.
TEST(PluginHostLoop, APollingPassSleepsUntilTheNearestTimerWithinItsCap) {
  struct Case {
    std::optional<double> next_timer;
    double cap;
    double expected;
  };
  // Without a timer the cap itself is the answer; a timer 250 away is cut to the cap of 100, and
  // one already 3 late gives 0.
  for (const Case& c : {Case{std::nullopt, 100.0, 100.0}, Case{std::nullopt, 4.0, 4.0}, Case{7.5, 100.0, 7.5},
                        Case{250.0, 100.0, 100.0}, Case{-3.0, 100.0, 0.0}, Case{2.0, 4.0, 2.0}}) {
    EXPECT_EQ(plugins::plugin_host_poll_timeout_ms(c.next_timer, c.cap), c.expected);
  }
}

TEST(PluginHostLoop, ALoadPublishesItsPathOnlyWhileItRuns) {
  // The loading marker goes to a data folder of this process alone.
  const auto data = std::filesystem::temp_directory_path() / ("kv-plugin-loop-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(data);
  ::setenv("LOCALAPPDATA", data.c_str(), 1);
  plugins::PluginHostStatus status;
  plugins::PluginHostRegistries registries;
  plugins::PluginHostOutputs outputs;
  std::optional<plugins::PluginHostBusy> seen;
  // Samples the status from inside the running command, the only moment the path is published. The
  // clock reads 1000 here and the command starts at 10, hence the 990 elapsed below.
  outputs.send_event = [&](std::string) { seen = plugins::plugin_host_busy_status(status, 1000.0); };
  plugins::PluginHostCommand c;
  c.kind = plugins::PluginHostKind::LoadClapInsert;
  // No such file exists, so the load needs no real plug-in; the event it sends is what triggers
  // the sample.
  c.path = "/nowhere/missing.clap";
  c.track = "t1";
  c.instance_id = "fx";
  plugins::run_watched_plugin_command(registries, c, outputs, status, 10.0);
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->path, "/nowhere/missing.clap");
  EXPECT_DOUBLE_EQ(seen->elapsed_ms, 990.0);
  // Once the command has returned, the path, the grace deadline and the current work must all be
  // cleared, or an idle host thread would still look busy.
  EXPECT_FALSE(plugins::plugin_host_busy_status(status, 2000.0).has_value());
  EXPECT_EQ(status.grace_deadline_ms.load(), 0U);
  EXPECT_TRUE(plugins::copy_current_work(status).empty());
}

}  // namespace
}  // namespace kv::audio
