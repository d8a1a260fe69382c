// AudioCommand: everything the server side asks the audio thread to do, as
// one record of a closed set of 96 variants numbered 0..95 (the variant's
// index in `AudioCommand::Payload` is its number). Payloads are held inline
// or by one owning pointer, so a command moves through a channel slot by
// plain move and the audio thread never allocates to receive it.
//
// Two bounded lock-free channels carry commands: priority (capacity 64; the
// transport and note/trigger variants) and general (capacity 512; the rest,
// and priority variants when the priority channel is full). The render entry
// drains at most 64 priority then 32 general commands per block.
//
// Payload records of later subsystems are declared here only by name; their
// owners define them. Owned<T> lets commands be moved and destroyed without
// the full definitions.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "audio/engine/inline_str64.hpp"
#include "audio/engine/owned.hpp"
#include "audio/engine/payload_types.hpp"
#include "audio/instruments/kick_params.hpp"
#include "audio/instruments/synth_patch.hpp"
#include "audio/mixer/automation/lane_fx_params.hpp"
#include "core/channel/bounded.hpp"
#include "core/fxparams/fx_params.hpp"

namespace kv::core {
struct ObserverState;
}  // namespace kv::core

namespace kv::audio {

class InstallMailbox;  // audio/engine/install_mailbox.hpp

// A live note as played, stamped with its arrival time on the engine clock.
// Owns no heap memory.
struct LiveNoteEvent {
  double arrival_ms = -1.0;   // not >= 0: play at once
  double pitch_offset = 0.0;  // semitones
  std::uint32_t has_voice_patch = 0;  // bit 0: voice_patch is present
  SynthPatch voice_patch;
  std::uint8_t is_on = 0;
  std::uint8_t note = 0;
  std::uint8_t velocity = 0;
  InlineStr64 track_id;  // empty: no track
};

// Which strip a render captures (export and bounce).
struct CaptureTarget {
  enum class Kind : std::uint8_t { None, Master, Track };
  Kind kind = Kind::None;
  std::string track_id;  // Kind::Track only
};

// The 70 numbers of a drum voice parameter request, by index.
struct DrumParamRequest {
  std::array<float, 70> values{};
};

struct AudioCommand {
  // 0..3: transport
  // render_id: the render whose first frame this Play starts (0: any other
  // Play); the built-in instruments then start it from rest. No member
  // initializer: the first alternative must stay default-constructible
  // inside this class, and Play{} and the variant's own value-initialize it.
  struct Play { std::uint32_t render_id; };
  struct Pause {};
  struct Stop {};
  struct Seek { double beats = 0.0; };
  // 4..12: tempo, loop, schedules, audition
  struct SetBpm { std::shared_ptr<const core::TempoMap> map; double bpm = 0.0; };
  struct SetTempoMap { std::shared_ptr<const core::TempoMap> map; double bpm = 0.0; };
  struct SetLooping { double start_beats = 0.0; double end_beats = 0.0; bool enabled = false; };
  struct InstallNoteSchedule { Owned<NoteSchedule> schedule; };
  struct InstallControllerSchedule { Owned<ControllerSchedule> schedule; };
  struct InstallDrumSchedule { Owned<DrumSchedule> schedule; InlineStr64 drum_track_id; };
  struct InstallClipPlayers { Owned<ClipPlayerList> players; Owned<std::vector<std::uint32_t>> player_indices; };
  struct StartAudition { Owned<AuditionRequest> request; };
  struct StopAudition {};
  // 13..35: instruments, topology, strips
  struct MountSamplerPatch { std::string track_id; Owned<SamplerInstrument> sampler; };
  struct MountDrumSample { Owned<SamplerInstrument> sampler; std::uint8_t slot = 0; };
  struct InstallMixerTopology { Owned<MixerTopology> topology; };
  // snap (fader, pan, mute and the effect records): the value lands at once,
  // without the smoothing ramp from the one in force. Automation sends its
  // values at a transport or render start and for a loop's wrap so, so an
  // automated track never opens at its own level or the loop end's.
  // lane (fader, pan, mute): an automation lane set the value; a mixer
  // install keeps it for the track's new strip, where an ordinary value
  // gives way to the session's stored one.
  // timeline_pass (the same records): the timeline pass a lane value was
  // evaluated in, the transport's pass count plus one (0: any pass); the
  // audio side drops it once a loop wrap, Seek or Play has begun another
  // (loop_wrap_values.hpp).
  struct SetFader {
    std::string track_id;
    float gain = 1.0F;
    bool snap = false;
    bool lane = false;
    std::uint32_t timeline_pass = 0;
  };
  // render_id: the render the target belongs to (0: none in particular). A
  // clear naming a render clears only that render's target, so a render
  // that ends never stops the capture of the next one. `stale` is the audio
  // thread's own mark for such a clear.
  struct SetCaptureStrip { CaptureTarget target; bool strip_capture = false; std::uint32_t render_id = 0; bool stale = false; };
  struct SetInsertTuningMode { std::string track_id; std::uint8_t mode = 0; };
  struct SetGainTrim { std::string track_id; float trim = 1.0F; };
  struct SetTimeOffset { std::string track_id; std::uint64_t offset_samples = 0; };
  struct SetPan { std::string track_id; float pan = 0.0F; bool snap = false; bool lane = false; std::uint32_t timeline_pass = 0; };
  struct SetMute { std::string track_id; bool on = false; bool snap = false; bool lane = false; std::uint32_t timeline_pass = 0; };
  struct SetSolo { std::string track_id; bool on = false; };
  struct SetSoloSafe { std::string track_id; bool on = false; };
  struct SetSafetyLock { bool on = false; };
  struct SetPhaseInvert { std::string track_id; bool on = false; };
  struct SetChannelMode { std::string track_id; std::uint8_t mode = 0; };
  struct SetListen { std::string track_id; bool on = false; };
  // The 2 KB parameter record travels by pointer (none: the chain is cleared).
  // eq_kernel: the record's linear-phase EQ kernel, designed by the sender
  // (none: the chain keeps the kernel it has); it comes back holding the
  // previous kernel and is retired with the command.
  // lane_params (the effect records): the parameters automation lanes drive
  // on the chain, when the record is the lanes'; it then sets those alone
  // (lane_fx_params.hpp). Empty: the record sets the whole chain.
  struct SetTrackFxParams {
    std::string track_id;
    Owned<core::FxParams> params;
    Owned<EqKernelDesign> eq_kernel{};
    bool snap = false;
    std::uint32_t timeline_pass = 0;
    LaneParamSet lane_params{};
  };
  struct MountFxChain { std::string track_id; Owned<FxChain> chain; };
  struct InstallInsertLayout { std::string track_id; Owned<InsertLayout> layout; };
  struct SetMetronome { double beats_per_bar = 4.0; std::uint32_t clicks_per_beat = 1; float level = 0.0F; bool on = false; };
  struct SetTimeSignature { std::uint16_t numerator = 4; std::uint16_t denominator = 4; };
  struct SwapPreviewSlot { Owned<dsp::MonitorProcessor> processor; };
  struct MarkLatencyDirty {};
  // 36..59: notes, synth engine, orchestra, drums
  struct LiveNoteOn { LiveNoteEvent event; };
  struct LiveNoteOff { double arrival_ms = -1.0; std::uint8_t note = 0; InlineStr64 track_id; };
  struct HyperNoteOn { OptInlineStr64 track_id; std::uint8_t note = 0; std::uint8_t velocity = 0; };
  struct HyperNoteOff { OptInlineStr64 track_id; std::uint8_t note = 0; };
  struct HyperControlParam { float value = 0.0F; OptInlineStr64 track_id; std::uint16_t param_id = 0; };
  struct HyperControlExpression { float slide = 0.0F; float pressure = 0.0F; float bend = 0.0F; OptInlineStr64 track_id; };
  struct HyperControlWindParam { float value = 0.0F; OptInlineStr64 track_id; std::uint16_t param_id = 0; };
  struct HyperControlWindCc { OptInlineStr64 track_id; std::uint8_t controller = 0; std::uint8_t value = 0; };
  struct HyperControlWindBend { OptInlineStr64 track_id; std::uint8_t msb = 0; std::uint8_t lsb = 0; };
  struct HyperControlWindAftertouch { OptInlineStr64 track_id; std::uint8_t value = 0; };
  struct InstallHyperEngine { Owned<HyperEngine> engine; InlineStr64 track_id; };
  struct InstallOrchestra { Owned<OrchestraRack> rack; InlineStr64 track_id; };
  struct OrchNoteOn { InlineStr64 track_id; std::uint8_t section = 0; std::uint8_t note = 0; std::uint8_t velocity = 0; };
  struct OrchNoteOff { InlineStr64 track_id; std::uint8_t section = 0; std::uint8_t note = 0; };
  struct SetOrchSection { Owned<std::vector<float>> params; InlineStr64 track_id; std::uint8_t section = 0; };
  struct OrchControlParam { float value = 0.0F; std::uint16_t param_id = 0; InlineStr64 track_id; std::uint8_t section = 0; };
  struct OrchControlSeat {
    std::array<float, 3> values{};  // azimuth, distance, gain
    InlineStr64 track_id;
    std::uint8_t section = 0;
    std::uint8_t standing = 0;
    std::array<std::uint8_t, 4> bytes{};  // instrument, board (up to 2), polyphony, lead voices
  };
  struct OrchControlExpression { float slide = 0.0F; float pressure = 0.0F; float bend = 0.0F; InlineStr64 track_id; std::uint8_t section = 0; };
  struct KickTrigger { float velocity = 0.0F; InlineStr64 track_id; };
  struct SetKickParam { KickParams params; };
  struct DrumTrigger { float velocity = 0.0F; std::uint8_t slot = 0; std::uint8_t trigger_flag = 0; InlineStr64 track_id; };
  struct SetDrumParams { DrumParamRequest request; std::uint8_t slot = 0; };
  struct SetDrumChokeGroup { std::uint8_t slot = 0; std::uint8_t group = 0; };
  struct SetSynthPatch { SynthParams params; };
  // 60..94: master chain, monitoring, plug-ins, guitar, taps, measurement
  struct SetMasterFxParams {
    Owned<core::FxParams> params;
    Owned<EqKernelDesign> eq_kernel{};
    bool snap = false;
    std::uint32_t timeline_pass = 0;
    LaneParamSet lane_params{};
  };
  template <std::uint8_t N> struct Reserved {};
  struct SetMonitorRoutes { Owned<MonitorRouteList> routes; };
  struct SetLookaheadGuard { bool on = false; };
  // 65..67 and 70..78 stay unused: plug-in load, unload, parameter, state
  // and editor requests go from the dispatcher straight to the plug-in host
  // thread, and an unloaded instance leaves its strip through the host's
  // reply, so nothing sends them through the audio thread.
  struct SetPluginBypass { std::string track_id; std::string instance_id; bool bypass = false; };
  struct ReorderPlugins { std::string track_id; Owned<std::vector<std::string>> instance_ids; };
  struct SetInstrumentPluginFlag { std::string track_id; bool on = false; };
  struct SetGuitarIr { std::string track_id; Owned<CabinetIr> ir; std::uint8_t rig = 0; };
  struct SetGuitarNam { std::string track_id; Owned<AmpModel> model; bool rig = false; };
  struct SetGuitarBoardReplace { std::string track_id; Owned<PedalBoard> board; };
  struct SetGuitarBoardUpdate { std::string track_id; Owned<PedalBoardUpdate> update; };
  // The track chain's new quantum-rhythm engine; none removes it.
  struct SetTrackQrhythm { std::string track_id; Owned<QrEngine> engine; };
  struct TapMountPhaseAnalyzer { std::string track_id; std::shared_ptr<PhaseAnalyzerTap> tap; };
  struct TapMountViz { std::string track_id; std::shared_ptr<VizTap> tap; };
  struct HarmonizerNote { bool on = false; InlineStr64 track_id; std::uint8_t note = 0; };
  struct ClearHarmonizerNotes {};
  struct TapMountBass { std::string track_id; std::shared_ptr<AnalysisTap> tap; };
  struct TapMountHarm { std::string track_id; std::shared_ptr<AnalysisTap> tap; };
  struct TapMountHarmonizerPedal { std::string track_id; std::uint64_t key_hi = 0; std::uint64_t key_lo = 0; std::shared_ptr<AnalysisTap> tap; };
  struct InstallMeasurement { Owned<MeasurementIo> measurement; };
  struct SetNoteDispatchTable { std::shared_ptr<const NoteDispatchTable> table; };
  struct SetHarmonyMap { std::shared_ptr<const HarmonyMap> map; };
  // 95: the lanes' values at the loop's start, held for the next wrap (none:
  // nothing held).
  struct SetLoopStartValues { Owned<LoopStartValues> values; };

  using Payload = std::variant<
      Play, Pause, Stop, Seek,                                               // 0-3
      SetBpm, SetTempoMap, SetLooping, InstallNoteSchedule,                  // 4-7
      InstallControllerSchedule, InstallDrumSchedule, InstallClipPlayers,    // 8-10
      StartAudition, StopAudition, MountSamplerPatch, MountDrumSample,       // 11-14
      InstallMixerTopology, SetFader, SetCaptureStrip, SetInsertTuningMode,  // 15-18
      SetGainTrim, SetTimeOffset, SetPan, SetMute, SetSolo, SetSoloSafe,     // 19-24
      SetSafetyLock, SetPhaseInvert, SetChannelMode, SetListen,              // 25-28
      SetTrackFxParams, MountFxChain, InstallInsertLayout, SetMetronome,     // 29-32
      SetTimeSignature, SwapPreviewSlot, MarkLatencyDirty,                   // 33-35
      LiveNoteOn, LiveNoteOff, HyperNoteOn, HyperNoteOff,                    // 36-39
      HyperControlParam, HyperControlExpression, HyperControlWindParam,      // 40-42
      HyperControlWindCc, HyperControlWindBend, HyperControlWindAftertouch,  // 43-45
      InstallHyperEngine, InstallOrchestra, OrchNoteOn, OrchNoteOff,         // 46-49
      SetOrchSection, OrchControlParam, OrchControlSeat,                     // 50-52
      OrchControlExpression, KickTrigger, SetKickParam, DrumTrigger,         // 53-56
      SetDrumParams, SetDrumChokeGroup, SetSynthPatch, SetMasterFxParams,    // 57-60
      Reserved<61>, Reserved<62>, SetMonitorRoutes, SetLookaheadGuard,       // 61-64
      Reserved<65>, Reserved<66>, Reserved<67>,                              // 65-67
      SetPluginBypass, ReorderPlugins,                                       // 68-69
      Reserved<70>, Reserved<71>, Reserved<72>,                              // 70-72
      Reserved<73>, Reserved<74>, Reserved<75>,                              // 73-75
      Reserved<76>, Reserved<77>, Reserved<78>,                              // 76-78
      SetInstrumentPluginFlag, SetGuitarIr, SetGuitarNam,                    // 79-81
      SetGuitarBoardReplace, SetGuitarBoardUpdate, SetTrackQrhythm,          // 82-84
      TapMountPhaseAnalyzer, TapMountViz, HarmonizerNote,                    // 85-87
      ClearHarmonizerNotes, TapMountBass, TapMountHarm,                      // 88-90
      TapMountHarmonizerPedal, InstallMeasurement, SetNoteDispatchTable,     // 91-93
      SetHarmonyMap, SetLoopStartValues>;                                    // 94-95

  Payload payload;

  AudioCommand() = default;
  template <class V>
    requires(!std::is_same_v<std::remove_cvref_t<V>, AudioCommand>)
  AudioCommand(V&& v) : payload(std::forward<V>(v)) {}  // NOLINT: implicit by design
  // Defined once in audio_command.cpp: the move and destruction of 95
  // alternatives are sizeable code, not worth compiling into every user.
  AudioCommand(AudioCommand&&) noexcept;
  AudioCommand& operator=(AudioCommand&&) noexcept;
  ~AudioCommand();
  AudioCommand(const AudioCommand&) = delete;
  AudioCommand& operator=(const AudioCommand&) = delete;

  // The variant number, 0..95.
  [[nodiscard]] std::uint8_t number() const noexcept {
    return static_cast<std::uint8_t>(payload.index());
  }
};

inline constexpr std::size_t kAudioCommandVariants = 96;
static_assert(std::variant_size_v<AudioCommand::Payload> == kAudioCommandVariants);

// Bit n set: variant n goes to the priority channel first. Only variant
// numbers up to 56 are looked up (never reduced modulo 64).
inline constexpr std::uint64_t kPriorityVariantMask = 0x14300f00000000fULL;
[[nodiscard]] constexpr bool is_priority_variant(std::uint8_t number) noexcept {
  return number <= 56 && ((kPriorityVariantMask >> number) & 1U) != 0;
}

inline constexpr std::size_t kPriorityChannelCapacity = 64;
inline constexpr std::size_t kGeneralChannelCapacity = 512;
inline constexpr std::size_t kPriorityDrainPerBlock = 64;
inline constexpr std::size_t kGeneralDrainPerBlock = 32;

using AudioCommandSender = core::BoundedSender<AudioCommand>;
using AudioCommandReceiver = core::BoundedReceiver<AudioCommand>;

// One bounded lock-free channel whose slots hold one AudioCommand each.
// Set-up only (allocates the slots).
[[nodiscard]] std::pair<AudioCommandSender, AudioCommandReceiver> new_audio_command_channel(
    std::size_t capacity);

// The sending side held by the server (AppState.commands): both channel
// senders and the shared refused-command counter. Copyable; any thread.
struct AudioCommandSenders {
  AudioCommandSender priority;
  AudioCommandSender general;
  std::shared_ptr<std::atomic<std::uint64_t>> refused_commands;
  // Where topology and schedule replacements wait (none: they travel in
  // the general channel themselves).
  std::shared_ptr<InstallMailbox> installs;
};

// The receiving ends, handed to the audio thread (priority first).
struct AudioCommandReceivers {
  AudioCommandReceiver priority;
  AudioCommandReceiver general;
  std::shared_ptr<InstallMailbox> installs;
};

struct AudioCommandChannels {
  AudioCommandSenders senders;
  AudioCommandReceivers receivers;
};

// Start-up: the priority (64) and general (512) channels and the counter
// (a fresh one when null; pass ObserverState::refused_commands to share it).
[[nodiscard]] AudioCommandChannels new_audio_command_channels(
    std::shared_ptr<std::atomic<std::uint64_t>> refused_commands = nullptr);

// Sends without ever blocking: priority variants try the priority channel
// first and fall back to the general one only when it is full (not when it
// is disconnected); every other variant uses the general channel. On final
// failure the refused-command counter grows by one and the command comes
// back to the caller. Any non-real-time thread.
[[nodiscard]] std::expected<void, AudioCommand> try_send_cmd(const AudioCommandSenders& senders,
                                                             AudioCommand command);

// Same rule for senders that use one channel only (jobs, /ws handler): one
// attempt on the general channel, counted on failure.
[[nodiscard]] std::expected<void, AudioCommand> try_send_general(const AudioCommandSenders& senders,
                                                                 AudioCommand command);

// True only when the output stream is ready, the heartbeat is above 0 and
// it is less than 1000 ms old on the engine clock. Any thread.
[[nodiscard]] bool audio_heartbeat_fresh(const core::ObserverState& observer);

}  // namespace kv::audio
