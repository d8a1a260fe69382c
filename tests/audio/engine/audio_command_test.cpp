#include "audio/engine/audio_command.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "audio/engine/retired_object.hpp"
#include "core/observer/observer_state.hpp"
#include "core/util/engine_clock.hpp"

namespace kv::audio {
namespace {

TEST(AudioCommandVariants, NumbersFollowTheVariantTable) {
  EXPECT_EQ(AudioCommand(AudioCommand::Play{}).number(), 0);
  EXPECT_EQ(AudioCommand(AudioCommand::Seek{1.0}).number(), 3);
  EXPECT_EQ(AudioCommand(AudioCommand::InstallMixerTopology{}).number(), 15);
  EXPECT_EQ(AudioCommand(AudioCommand::MarkLatencyDirty{}).number(), 35);
  EXPECT_EQ(AudioCommand(AudioCommand::LiveNoteOn{}).number(), 36);
  EXPECT_EQ(AudioCommand(AudioCommand::HyperControlWindAftertouch{}).number(), 45);
  EXPECT_EQ(AudioCommand(AudioCommand::DrumTrigger{}).number(), 56);
  EXPECT_EQ(AudioCommand(AudioCommand::SetMasterFxParams{}).number(), 60);
  EXPECT_EQ(AudioCommand(AudioCommand::Reserved<62>{}).number(), 62);
  EXPECT_EQ(AudioCommand(AudioCommand::Reserved<65>{}).number(), 65);
  EXPECT_EQ(AudioCommand(AudioCommand::SetPluginBypass{}).number(), 68);
  EXPECT_EQ(AudioCommand(AudioCommand::ReorderPlugins{}).number(), 69);
  EXPECT_EQ(AudioCommand(AudioCommand::Reserved<71>{}).number(), 71);
  EXPECT_EQ(AudioCommand(AudioCommand::Reserved<78>{}).number(), 78);
  EXPECT_EQ(AudioCommand(AudioCommand::SetInstrumentPluginFlag{}).number(), 79);
  EXPECT_EQ(AudioCommand(AudioCommand::TapMountHarmonizerPedal{}).number(), 91);
  EXPECT_EQ(AudioCommand(AudioCommand::SetHarmonyMap{}).number(), 94);
}

TEST(AudioCommandVariants, LargeRecordsTravelByPointer) {
  // The 2 KB effect-parameter record carried by value made every command
  // slot and every collector slot that large (9 MB zeroed at start-up, 2 KB
  // copied per command).
  EXPECT_LE(sizeof(AudioCommand), 320U) << sizeof(AudioCommand);
  EXPECT_LE(sizeof(RetiredObject), 48U) << sizeof(RetiredObject);
  AudioCommand::SetTrackFxParams params{"A", make_owned<core::FxParams>()};
  // The record and its linear-phase EQ kernel both by pointer, beside the
  // snap flag and timeline pass (one word with its padding) and the set of
  // parameters a lanes' record sets (one bit per parameter key).
  EXPECT_EQ(sizeof(params), sizeof(std::string) + sizeof(Owned<core::FxParams>) + sizeof(Owned<EqKernelDesign>) +
                                alignof(Owned<EqKernelDesign>) + sizeof(LaneParamSet));
}

TEST(AudioCommandVariants, PrioritySetIsExactlyTheTransportAndNoteVariants) {
  const std::vector<int> priority{0, 1, 2, 3, 36, 37, 38, 39, 48, 49, 54, 56};
  for (int n = 0; n < 95; ++n) {
    const bool expected = std::find(priority.begin(), priority.end(), n) != priority.end();
    EXPECT_EQ(is_priority_variant(static_cast<std::uint8_t>(n)), expected) << "variant " << n;
  }
  // 64..67 would hit bits 0..3 if the number were reduced modulo 64.
  EXPECT_FALSE(is_priority_variant(64));
  EXPECT_FALSE(is_priority_variant(66));
}

struct SmallChannels {
  AudioCommandSenders senders;
  AudioCommandReceiver priority_rx;
  AudioCommandReceiver general_rx;
};

SmallChannels small_channels(std::size_t priority_cap, std::size_t general_cap) {
  auto [ptx, prx] = new_audio_command_channel(priority_cap);
  auto [gtx, grx] = new_audio_command_channel(general_cap);
  return SmallChannels{
      AudioCommandSenders{std::move(ptx), std::move(gtx), std::make_shared<std::atomic<std::uint64_t>>(0), nullptr},
      std::move(prx), std::move(grx)};
}

TEST(TrySendCmd, PriorityFallsBackToGeneralWithoutCountingThenRefuses) {
  auto ch = small_channels(2, 1);
  ASSERT_TRUE(try_send_cmd(ch.senders, AudioCommand::Play{}));
  ASSERT_TRUE(try_send_cmd(ch.senders, AudioCommand::Pause{}));
  // Priority full: the next transport command lands on the general channel.
  ASSERT_TRUE(try_send_cmd(ch.senders, AudioCommand::Seek{4.0}));
  EXPECT_EQ(ch.senders.refused_commands->load(), 0U);
  EXPECT_EQ(ch.general_rx.len(), 1U);
  // Both full: the command comes back and the counter rises by exactly one.
  auto refused = try_send_cmd(ch.senders, AudioCommand::Seek{9.5});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().number(), 3);
  EXPECT_EQ(std::get<AudioCommand::Seek>(refused.error().payload).beats, 9.5);
  EXPECT_EQ(ch.senders.refused_commands->load(), 1U);
}

TEST(TrySendCmd, GeneralVariantsNeverUseThePriorityChannel) {
  auto ch = small_channels(4, 1);
  ASSERT_TRUE(try_send_cmd(ch.senders, AudioCommand::SetFader{"t1", 0.5F}));
  auto refused = try_send_cmd(ch.senders, AudioCommand::SetFader{"t2", 0.25F});
  ASSERT_FALSE(refused);
  EXPECT_EQ(std::get<AudioCommand::SetFader>(refused.error().payload).track_id, "t2");
  EXPECT_EQ(ch.priority_rx.len(), 0U);
  EXPECT_EQ(ch.senders.refused_commands->load(), 1U);
  // Variant 64 is general even though bit 0 of the mask is set.
  auto refused64 = try_send_cmd(ch.senders, AudioCommand::SetLookaheadGuard{true});
  EXPECT_FALSE(refused64);
  EXPECT_EQ(ch.priority_rx.len(), 0U);
}

TEST(TrySendCmd, DisconnectedPriorityChannelIsNotFallenBackFrom) {
  auto ch = small_channels(4, 4);
  ch.priority_rx = AudioCommandReceiver{};  // the audio side let go
  auto refused = try_send_cmd(ch.senders, AudioCommand::Play{});
  EXPECT_FALSE(refused);
  EXPECT_EQ(ch.general_rx.len(), 0U);
  EXPECT_EQ(ch.senders.refused_commands->load(), 1U);
}

TEST(TrySendCmd, OneChannelKeepsSendOrder) {
  auto channels = new_audio_command_channels();
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(try_send_cmd(channels.senders, AudioCommand::Seek{double(i)}));
  for (int i = 0; i < 5; ++i) {
    auto got = channels.receivers.priority.try_recv();
    ASSERT_TRUE(got);
    EXPECT_EQ(std::get<AudioCommand::Seek>(got->payload).beats, double(i));
  }
  EXPECT_EQ(channels.receivers.priority.capacity(), kPriorityChannelCapacity);
  EXPECT_EQ(channels.receivers.general.capacity(), kGeneralChannelCapacity);
}

TEST(InlineStr64, CutsOnCharacterBoundaries) {
  struct Case {
    std::string text;
    std::size_t kept;
  };
  const std::string ascii64(64, 'a');
  // 63 ASCII bytes, then a three-byte character over bytes 63..65, then more.
  const std::string straddle = std::string(63, 'b') + "\xE2\x82\xAC" + "cccc";
  const std::vector<Case> cases{
      {"", 0}, {"track-1", 7}, {ascii64, 64}, {ascii64 + "z", 64}, {straddle, 63},
      {std::string(62, 'd') + "\xC3\xA9" + "e", 64},  // two-byte char ends exactly at 64
  };
  for (const Case& c : cases) {
    const InlineStr64 s = inline_str64(c.text);
    EXPECT_EQ(s.len, c.kept) << c.text.size();
    EXPECT_EQ(s.view(), std::string_view(c.text).substr(0, c.kept));
  }
}

TEST(AudioHeartbeat, FreshOnlyWhenReadyAndRecent) {
  core::ObserverState obs;
  obs.ready.store(1);
  obs.heartbeat_ms.store(0.0);
  EXPECT_FALSE(audio_heartbeat_fresh(obs));  // never stamped
  obs.heartbeat_ms.store(-3.0);
  EXPECT_FALSE(audio_heartbeat_fresh(obs));
  obs.heartbeat_ms.store(core::engine_clock_ms());
  EXPECT_TRUE(audio_heartbeat_fresh(obs));
  obs.ready.store(0);
  EXPECT_FALSE(audio_heartbeat_fresh(obs));
  obs.ready.store(1);
  // A heartbeat exactly 1000 ms old needs a clock that has run that long.
  const double elapsed = core::engine_clock_ms();
  if (elapsed < 1001.0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(1001.0 - elapsed) + 1));
  }
  obs.heartbeat_ms.store(core::engine_clock_ms() - 1000.0);  // at least 1000 ms old
  EXPECT_FALSE(audio_heartbeat_fresh(obs));
}

}  // namespace
}  // namespace kv::audio
