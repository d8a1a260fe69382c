#include "audio/engine/command_apply.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "audio/engine/audition.hpp"
#include "audio/mixer/clips/clip_player.hpp"
#include "audio/mixer/events/schedules.hpp"
#include "audio/mixer/mixer_topology.hpp"
#include "render_harness.hpp"

namespace kv::audio {
namespace {

using testing::RenderHarness;

alignas(64) unsigned char storage[64];

// A non-owning stand-in for a payload of a subsystem that is not built yet.
template <class T>
Owned<T> stand_in() {
  return Owned<T>(reinterpret_cast<T*>(storage), OwnedDeleter<T>{[](T*) noexcept {}});
}
template <class T>
std::shared_ptr<T> shared_stand_in() {
  return std::shared_ptr<T>(reinterpret_cast<T*>(storage), [](T*) {});
}

std::vector<std::size_t> retired_kinds(CollectorReceiver& rx) {
  std::vector<std::size_t> kinds;
  while (auto obj = rx.try_recv()) kinds.push_back(obj->index());
  return kinds;
}

TEST(CommandApply, HeapPartsReachTheCollectorUnderTheirKinds) {
  struct Case {
    const char* name;
    AudioCommand command;
    std::vector<std::size_t> kinds;
  };
  // Ids longer than any inline string buffer own heap memory.
  const std::string id = "a-track-id-long-enough-for-the-heap";
  std::string reserved_empty;
  reserved_empty.reserve(64);
  std::vector<Case> cases;
  // No strip for the track yet: the chain and its id wait for a topology.
  cases.push_back({"MountFxChain, parked", AudioCommand::MountFxChain{id, stand_in<FxChain>()}, {}});
  cases.push_back({"SetBpm",
                   AudioCommand::SetBpm{std::make_shared<const core::TempoMap>(core::build_tempo_map({}, 90.0)), 90.0},
                   {11}});
  cases.push_back({"TapMountBass", AudioCommand::TapMountBass{id, shared_stand_in<AnalysisTap>()}, {29, 22}});
  cases.push_back({"TapMountHarm", AudioCommand::TapMountHarm{id, shared_stand_in<AnalysisTap>()}, {29, 23}});
  // A track with neither a strip nor a parked chain.
  const std::string other = "another-track-id-long-enough-for-the-heap";
  cases.push_back({"SetTrackFxParams", AudioCommand::SetTrackFxParams{other, make_owned<core::FxParams>()}, {29, 36}});
  cases.push_back({"SetTrackFxParams cleared", AudioCommand::SetTrackFxParams{other, nullptr}, {29}});
  // The first list is installed; the next one retires it.
  cases.push_back({"InstallClipPlayers first",
                   AudioCommand::InstallClipPlayers{make_owned<ClipPlayerList>(), nullptr}, {}});
  cases.push_back({"InstallClipPlayers again",
                   AudioCommand::InstallClipPlayers{make_owned<ClipPlayerList>(), nullptr}, {10}});
  cases.push_back({"SetPluginBypass", AudioCommand::SetPluginBypass{id, id, true}, {29, 29}});
  cases.push_back({"SetPluginBypass, inline texts", AudioCommand::SetPluginBypass{"t", id, true}, {29}});
  cases.push_back({"SetCaptureStrip",
                   AudioCommand::SetCaptureStrip{CaptureTarget{CaptureTarget::Kind::Track, id}, true}, {29}});
  cases.push_back({"StartAudition",
                   AudioCommand::StartAudition{make_owned<AuditionRequest>(
                       AuditionRequest{make_decoded_audio(std::vector<float>(8, 0.0F), 48000, 1)})},
                   {kRetiredOwned}});
  cases.push_back({"StartAudition without request", AudioCommand::StartAudition{}, {}});
  cases.push_back({"SetFader, inline id", AudioCommand::SetFader{"track-1", 0.5F}, {}});
  cases.push_back({"SetFader, empty id with capacity", AudioCommand::SetFader{std::move(reserved_empty), 0.5F}, {29}});
  // The first topology is installed; the next one retires it.
  cases.push_back({"InstallMixerTopology first",
                   AudioCommand::InstallMixerTopology{build_mixer_topology({}, 48000).topology}, {}});
  cases.push_back({"InstallMixerTopology again",
                   AudioCommand::InstallMixerTopology{build_mixer_topology({}, 48000).topology}, {5}});
  // The first table is installed; the next one retires it.
  const auto table = [] {
    return std::make_shared<const NoteDispatchTable>(make_note_dispatch_table({{"keys", std::uint16_t{0}}}));
  };
  cases.push_back({"SetNoteDispatchTable first", AudioCommand::SetNoteDispatchTable{table()}, {}});
  cases.push_back({"SetNoteDispatchTable again", AudioCommand::SetNoteDispatchTable{table()}, {35}});
  cases.push_back({"Seek", AudioCommand::Seek{2.0}, {}});
  cases.push_back({"KickTrigger", AudioCommand::KickTrigger{1.0F, inline_str64("kick")}, {}});

  RenderHarness h;
  for (Case& c : cases) {
    apply_audio_cmd_rt(*h.ctx, std::move(c.command));
    EXPECT_EQ(retired_kinds(h.collector.receiver), c.kinds) << c.name;
  }
}

}  // namespace
}  // namespace kv::audio
