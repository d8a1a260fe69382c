/*
 * Sends single commands to the strip command handler and checks what they leave in a small mixer
 * of two tracks and a bus. Most tests go through the fixture's apply and then read the strip back
 * by its id. The return value and the dirty flag say different things: true means the command was
 * one for strips, even if its track is unknown, while dirty_ reports that latency compensation has
 * to be derived again. Commands that carry an owned payload are also passed by reference, because
 * the handler can hand the replaced object back inside the command.
 */
#include "audio/mixer/strip_commands.hpp"

#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../support/offline_mixer.hpp"

namespace kv::audio {
namespace {

using testing::make_track;

// Leaves the audio alone and counts the set_bypassed calls, so a test can tell a bypass passed on
// to the plug-in from one dropped because nothing changed.
struct BypassLog final : plugins::PluginInsert {
  void process(float*, float*, std::uint32_t) noexcept override {}
  void set_bypassed(bool b) noexcept override {
    last = b;
    ++calls;
  }
  [[nodiscard]] std::uint32_t latency_samples() const noexcept override { return 0; }
  void set_transport(const plugins::PluginTransport&) noexcept override {}
  void set_midi_events(const plugins::PluginMidiEvent*, std::size_t) noexcept override {}
  bool last = false;
  int calls = 0;
};

// GoogleTest builds a new fixture for each test, so a strip changed in one test does not reach the
// next.
class StripCommands : public ::testing::Test {
 protected:
  StripCommands()
      : build_(build_mixer_topology(std::vector<core::Track>{make_track("A"), make_track("B"), make_track("G", "bus")},
                                    48000)) {}
  // Takes the command by value, so whatever the handler swaps back into it dies with the
  // parameter. A test that wants to look at the command afterwards calls apply_strip_command_rt
  // itself.
  bool apply(AudioCommand c) { return apply_strip_command_rt(build_.topology.get(), c, dirty_); }
  // The id must exist: the result of row_of is used as an index without a check for kNoRow.
  TrackStrip& strip(const char* id) { return build_.topology->rows[row_of(*build_.topology, id)]; }
  MixerBuild build_;
  // Nothing here clears the flag, so one check at the end of a test covers every command sent
  // before it.
  bool dirty_ = false;
};

TEST_F(StripCommands, SettingsReachTheirStripAndUnknownTracksChangeNothing) {
  // A pan of 2.0 lies past hard right and is clamped to 1.0.
  EXPECT_TRUE(apply(AudioCommand::SetPan{"A", 2.0F}));
  EXPECT_EQ(strip("A").pan, 1.0F);
  EXPECT_TRUE(apply(AudioCommand::SetFader{"B", 0.25F}));
  EXPECT_EQ(strip("B").fader, 0.25F);
  EXPECT_TRUE(apply(AudioCommand::SetTimeOffset{"A", 480}));
  EXPECT_EQ(strip("A").time_offset_samples, 480U);
  // An unknown track still gives true: the command was for strips and is used up, though no strip
  // took it.
  EXPECT_TRUE(apply(AudioCommand::SetFader{"nobody", 0.0F}));
  // Play is no strip setting, so the handler declines it.
  EXPECT_FALSE(apply(AudioCommand::Play{}));
  EXPECT_FALSE(dirty_);
}

TEST_F(StripCommands, NonFiniteFaderAndTrimTargetsKeepThePreviousGain) {
  // Fader and trim get different values, so a rejected target that fell back to unity, or to the
  // other field, would show.
  ASSERT_TRUE(apply(AudioCommand::SetFader{"A", 0.5F}));
  ASSERT_TRUE(apply(AudioCommand::SetGainTrim{"A", 0.75F}));
  // 1e39 is above the largest float, about 3.4e38, so with IEEE floats it reaches the handler as
  // an infinity.
  for (const float bad : {std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                          std::numeric_limits<float>::quiet_NaN(), static_cast<float>(1e39)}) {
    EXPECT_TRUE(apply(AudioCommand::SetFader{"A", bad}));
    EXPECT_TRUE(apply(AudioCommand::SetGainTrim{"A", bad}));
    EXPECT_EQ(strip("A").fader, 0.5F) << bad;
    EXPECT_EQ(strip("A").trim, 0.75F) << bad;
  }
  // A finite value above unity is taken, so the test is for finiteness and not for a range ending
  // at 1.
  EXPECT_TRUE(apply(AudioCommand::SetFader{"A", 2.0F}));
  EXPECT_EQ(strip("A").fader, 2.0F);
}

// A setting that snaps puts the strip's ramp at its target, so the next
// block plays it from its first frame; one that does not leaves the ramp
// to glide from where it was.
TEST_F(StripCommands, ASnappedSettingLandsWithoutTheRamp) {
  TrackStrip& a = strip("A");
  // Centre pan and unity gain as the ramp's start, far enough from the 0.1 sent next to tell a
  // glide from a snap.
  a.current = pan_gains(0.0F);
  a.current.gain = 1.0F;
  ASSERT_TRUE(apply(AudioCommand::SetFader{"A", 0.1F}));
  EXPECT_EQ(a.current.gain, 1.0F) << "a plain setting glides";
  // The target is the same 0.1 as before; the snap must move the ramp even though the stored fader
  // does not change.
  ASSERT_TRUE(apply(AudioCommand::SetFader{"A", 0.1F, true}));
  EXPECT_EQ(a.current.gain, 0.1F);
  // Hard left keeps the left gain at 1 and takes the right to 0. The fader part of the ramp stays
  // at 0.1.
  ASSERT_TRUE(apply(AudioCommand::SetPan{"A", -1.0F, true}));
  EXPECT_EQ(a.current.left, 1.0F);
  EXPECT_EQ(a.current.right, 0.0F);
  EXPECT_EQ(a.current.gain, 0.1F);
  ASSERT_TRUE(apply(AudioCommand::SetMute{"A", true, true}));
  EXPECT_EQ(a.current.gain, 0.0F);
  // The mute left the fader setting alone, so unmuting snaps back to 0.1.
  ASSERT_TRUE(apply(AudioCommand::SetMute{"A", false, true}));
  EXPECT_EQ(a.current.gain, 0.1F);
  // Another track soloed: the snapped target is the solo's silence.
  ASSERT_TRUE(apply(AudioCommand::SetSolo{"B", true}));
  ASSERT_TRUE(apply(AudioCommand::SetFader{"A", 0.5F, true}));
  EXPECT_EQ(a.current.gain, 0.0F);
}

// any_solo silences tracks that are neither soloed nor solo safe. If a soloed bus raised it, the
// tracks feeding that bus would fall silent too.
TEST_F(StripCommands, SoloOnATrackSetsAnySoloButSoloOnABusDoesNot) {
  apply(AudioCommand::SetSolo{"G", true});
  EXPECT_FALSE(build_.topology->any_solo);
  apply(AudioCommand::SetSolo{"A", true});
  EXPECT_TRUE(build_.topology->any_solo);
  apply(AudioCommand::SetSolo{"A", false});
  EXPECT_FALSE(build_.topology->any_solo);
}

TEST_F(StripCommands, ClearingABypassClearsAutoBypassAndRederivesCompensation) {
  InsertSlot slot;
  slot.id = "p1";
  slot.instance = plugins::make_owned_as<plugins::PluginInsert, BypassLog>();
  // The state an insert is in after eight overruns in a row: both flags set and the streak at its
  // limit.
  slot.bypassed = slot.auto_bypassed = true;
  slot.overrun_streak = 8;
  // Taken before the slot is moved into the strip; the move hands over ownership and leaves the
  // object where it is.
  auto* log = static_cast<BypassLog*>(slot.instance.get());
  strip("A").inserts.push_back(std::move(slot));
  apply(AudioCommand::SetPluginBypass{"A", "p1", true});  // equal: nothing
  EXPECT_EQ(log->calls, 0);
  EXPECT_FALSE(dirty_);
  apply(AudioCommand::SetPluginBypass{"A", "p1", false});
  const InsertSlot& s = strip("A").inserts[0];
  EXPECT_FALSE(s.bypassed);
  EXPECT_FALSE(s.auto_bypassed);
  // A streak left at 8 would put the insert back at the limit as soon as it ran again.
  EXPECT_EQ(s.overrun_streak, 0);
  EXPECT_EQ(log->calls, 1);
  EXPECT_TRUE(dirty_);
}

TEST_F(StripCommands, InstalledLayoutIsResolvedAnewAndTheOldOneTravelsBackForRetirement) {
  Owned<InsertLayout> first = make_owned<InsertLayout>();
  InsertLayout* first_raw = first.get();
  AudioCommand install{AudioCommand::InstallInsertLayout{"A", std::move(first)}};
  ASSERT_TRUE(apply_strip_command_rt(build_.topology.get(), install, dirty_));
  EXPECT_EQ(strip("A").layout.get(), first_raw);
  // Marks the first layout as resolved, so the pending flag checked below can only belong to the
  // new one.
  first_raw->resolve_pending = false;
  AudioCommand replace{AudioCommand::InstallInsertLayout{"A", make_owned<InsertLayout>()}};
  ASSERT_TRUE(apply_strip_command_rt(build_.topology.get(), replace, dirty_));
  EXPECT_TRUE(strip("A").layout->resolve_pending);
  // The handler swaps rather than destroys: the old layout sits in the command, and the caller
  // decides where it is freed.
  EXPECT_EQ(std::get<AudioCommand::InstallInsertLayout>(replace.payload).layout.get(), first_raw);
}

TEST_F(StripCommands, ReorderMovesTheNamedInsertsInTurnWithoutReallocating) {
  struct Case {
    std::vector<std::string> order;
    std::vector<std::string> want;
  };
  // Named inserts move to the front in the order given and the rest keep their order behind them.
  // With c, x, a the c goes first, x matches nothing and takes no place, a comes second and b is
  // left last. A repeated name takes no second place.
  const std::vector<Case> cases{
      {{"b"}, {"b", "a", "c"}},
      {{"c", "x", "a"}, {"c", "a", "b"}},
      {{"a", "a"}, {"a", "b", "c"}},
      {{}, {"a", "b", "c"}},
  };
  for (const Case& c : cases) {
    TrackStrip& a = strip("A");
    a.inserts.clear();
    for (const char* id : {"a", "b", "c"}) {
      InsertSlot slot;
      slot.id = id;
      slot.instance = plugins::make_owned_as<plugins::PluginInsert, BypassLog>();
      a.inserts.push_back(std::move(slot));
    }
    const plugins::PluginInsert* b_instance = a.inserts[1].instance.get();
    // The vector's buffer must be the same afterwards, since new storage would mean an allocation
    // in the real-time handler.
    const InsertSlot* storage = a.inserts.data();
    AudioCommand cmd{AudioCommand::ReorderPlugins{"A", make_owned<std::vector<std::string>>(c.order)}};
    ASSERT_TRUE(apply_strip_command_rt(build_.topology.get(), cmd, dirty_));
    std::vector<std::string> got;
    for (const InsertSlot& slot : a.inserts) got.push_back(slot.id);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(a.inserts.data(), storage);
    for (const InsertSlot& slot : a.inserts) {
      if (slot.id == "b") {
        EXPECT_EQ(slot.instance.get(), b_instance) << "the instance moves with its id";
      }
    }
  }
}

TEST_F(StripCommands, ThePendingInstrumentFlagHoldsOnlyWhileNoInstrumentIsInstalled) {
  // No instrument is installed on this strip, so the flag follows the command both ways.
  apply(AudioCommand::SetInstrumentPluginFlag{"A", true});
  EXPECT_TRUE(strip("A").midi.instrument_pending);
  apply(AudioCommand::SetInstrumentPluginFlag{"A", false});
  EXPECT_FALSE(strip("A").midi.instrument_pending);
}

TEST_F(StripCommands, CaptureMovesToTheSelectedStrip) {
  apply(AudioCommand::SetCaptureStrip{CaptureTarget{CaptureTarget::Kind::Track, "A"}, true});
  EXPECT_TRUE(strip("A").capture_input);
  // Selecting the master, which is the last row, must also release A.
  apply(AudioCommand::SetCaptureStrip{CaptureTarget{CaptureTarget::Kind::Master, ""}, true});
  EXPECT_FALSE(strip("A").capture_input);
  EXPECT_TRUE(build_.topology->rows.back().capture_input);
}

TEST_F(StripCommands, InsertTuningModeKeepsOrForgetsTheNoteChannelState) {
  // A strip holding MPE channels for two sounding notes, the next search at 7.
  const auto held = [](TrackStrip& s, plugins::InsertTuningMode mode) {
    s.midi.tuning_mode = mode;
    s.midi.mpe_channel.fill(0);
    s.midi.mpe_channel[60] = 3;
    s.midi.mpe_channel[64] = 4;
    s.midi.mpe_next = 7;
  };
  struct Case {
    const char* name;
    plugins::InsertTuningMode before;
    const char* track;
    // 0 is auto, 1 MPE and 2 off; 3 is out of range.
    std::uint8_t mode;
    plugins::InsertTuningMode after;
    bool kept;  // the note-channel state survives
  };
  const Case cases[] = {
      {"same mode keeps the state", plugins::InsertTuningMode::Mpe, "A", 1, plugins::InsertTuningMode::Mpe, true},
      {"auto again keeps the state", plugins::InsertTuningMode::Auto, "A", 0, plugins::InsertTuningMode::Auto, true},
      {"a new mode zeroes it", plugins::InsertTuningMode::Mpe, "A", 2, plugins::InsertTuningMode::Off, false},
      {"auto to mpe zeroes it", plugins::InsertTuningMode::Auto, "A", 1, plugins::InsertTuningMode::Mpe, false},
      {"unknown track changes nothing", plugins::InsertTuningMode::Mpe, "nobody", 2, plugins::InsertTuningMode::Mpe, true},
      {"a mode byte past off changes nothing", plugins::InsertTuningMode::Mpe, "A", 3, plugins::InsertTuningMode::Mpe, true},
  };
  for (const Case& c : cases) {
    held(strip("A"), c.before);
    // B gets channel state of its own, so a write to the wrong strip or to all strips would show.
    held(strip("B"), plugins::InsertTuningMode::Auto);
    EXPECT_TRUE(apply(AudioCommand::SetInsertTuningMode{c.track, c.mode})) << c.name;
    const TrackStrip& a = strip("A");
    EXPECT_EQ(a.midi.tuning_mode, c.after) << c.name;
    EXPECT_EQ(a.midi.mpe_channel[60], c.kept ? 3 : 0) << c.name;
    EXPECT_EQ(a.midi.mpe_channel[64], c.kept ? 4 : 0) << c.name;
    // A reset starts the next search at 1, not at 0 like the emptied note map.
    EXPECT_EQ(a.midi.mpe_next, c.kept ? 7 : 1) << c.name;
    // The other strip never changes.
    EXPECT_EQ(strip("B").midi.tuning_mode, plugins::InsertTuningMode::Auto) << c.name;
    EXPECT_EQ(strip("B").midi.mpe_channel[60], 3) << c.name;
  }
  EXPECT_FALSE(dirty_);
}

TEST_F(StripCommands, InsertTuningModeGoesToTheFirstStripCarryingTheId) {
  // Two strips answer to "A": the earlier row takes the mode, the later one
  // keeps its own.
  const std::size_t first = row_of(*build_.topology, "A");
  const std::size_t second = row_of(*build_.topology, "B");
  // The test rests on A's row coming first, so that is checked before B is renamed.
  ASSERT_LT(first, second);
  build_.topology->rows[second].id = "A";
  build_.topology->rows[second].midi.mpe_channel[10] = 2;
  EXPECT_TRUE(apply(AudioCommand::SetInsertTuningMode{"A", 1}));
  // Read by row, because a lookup of the shared id gives just one of the two strips.
  EXPECT_EQ(build_.topology->rows[first].midi.tuning_mode, plugins::InsertTuningMode::Mpe);
  EXPECT_EQ(build_.topology->rows[second].midi.tuning_mode, plugins::InsertTuningMode::Auto);
  EXPECT_EQ(build_.topology->rows[second].midi.mpe_channel[10], 2);
}

TEST_F(StripCommands, InsertTuningModeWithoutAMixerIsTakenAndIgnored) {
  AudioCommand c = AudioCommand::SetInsertTuningMode{"A", 1};
  // A null topology must not be dereferenced, and the command still counts as handled.
  EXPECT_TRUE(apply_strip_command_rt(nullptr, c, dirty_));
}

}  // namespace
}  // namespace kv::audio
