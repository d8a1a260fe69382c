// RenderContext: the whole render state of one output stream, built off the
// audio thread for every stream build (build_render_context) and then used
// only by that stream's callback (render_output_block_rt). Everything the
// callback needs in memory is allocated here; the callback never allocates.
//
// The channel ends and shared handles it holds (RenderHandles) outlive the
// stream: the audio thread takes them back with release_render_handles when
// the stream is dropped and hands them to the next context.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "audio/engine/audio_command.hpp"
#include "audio/engine/audition.hpp"
#include "audio/engine/chain_commands.hpp"
#include "audio/engine/control_room.hpp"
#include "audio/engine/input_stage.hpp"
#include "audio/engine/live_note.hpp"
#include "audio/engine/load_accounting.hpp"
#include "audio/engine/owned.hpp"
#include "audio/engine/payload_types.hpp"
#include "audio/engine/retired_object.hpp"
#include "audio/engine/safety_limiter.hpp"
#include "audio/engine/stop_fade.hpp"
#include "audio/engine/viz_frame.hpp"
#include "audio/instruments/builtin_instruments.hpp"
#include "audio/instruments/hyper_stage.hpp"
#include "audio/instruments/orchestra_stage.hpp"
#include "audio/mixer/clips/clip_playback.hpp"
#include "audio/mixer/events/transport_events.hpp"
#include "audio/recorder/render_capture.hpp"
#include "core/fxparams/fx_params.hpp"
#include "dsp/limiter/master_limiter.hpp"
#include "core/tempo/tempo_map.hpp"

namespace kv::core {
struct ObserverState;
}

namespace kv::audio {

struct InputCapture;
struct MixerPools;       // mixer: resident / data-parallel worker pools
struct LookaheadHandle;  // mixer: the audio side of the lookahead worker
struct PluginReplyLink;  // plugins: install replies from the plug-in host thread

// The largest block rendered in one pass; every per-block buffer is sized
// for it. Longer device blocks are rendered in passes of at most this many
// frames.
inline constexpr std::size_t kMixerMaxBlock = 4096;

// The channel ends and shared records a context borrows for its lifetime.
struct RenderHandles {
  AudioCommandReceivers commands;
  std::shared_ptr<core::ObserverState> observer;
  std::optional<CollectorLink> collector;  // none: retired objects are dropped in place
  std::optional<VizLink> viz;              // none: visualisation frames are skipped
  std::shared_ptr<InputCapture> capture;   // none: no input is consumed
  std::shared_ptr<MixerPools> mixer_pools;     // none: every level mixed serially
  std::shared_ptr<LookaheadHandle> lookahead;  // none: the guard worker is not running
  std::shared_ptr<PluginReplyLink> plugin_replies;  // none: no plug-in host thread
  MidiOutSender midi_out;                      // unconnected: routed MIDI is dropped
  // The note dispatch table outlives a stream rebuild: only the dispatcher
  // replaces it.
  std::shared_ptr<const NoteDispatchTable> note_dispatch;
  // A recording of the inputs goes on across a rebuild.
  InputRecordingCarry input_recording;
};

struct Transport {
  bool playing = false;
  bool loop_enabled = false;
  bool loop_armed = true;
  double loop_start_beats = 0.0;
  double loop_end_beats = 8.0;
  double position_beats = 0.0;
  double position_secs = 0.0;
  std::uint64_t position_samples = 0;
  bool resync_samples = false;
  // Set by Play and Seek: the next block's first frame renders the position
  // itself. A tempo change keeps the last frame played as the position, so
  // it resyncs the samples without this.
  bool start_at_position = false;
  // A stream rebuilt while playing starts without its note schedule: the
  // first one installed chases the notes the position stands inside, as a
  // start of play would.
  bool chase_on_note_install = false;
  double step_origin_samples = 0.0;  // frame loop: position in samples at the block start or last wrap
  std::uint64_t steps_since_origin = 0;
  // Loop wraps so far, and whether the current pass wrapped.
  std::uint32_t loop_wraps = 0;
  bool wrapped_in_pass = false;
  // Timeline passes begun so far: each loop wrap, Seek and Play begins one.
  // Published with each block, so a lane value can say which pass it was
  // evaluated in, and one evaluated for a position the transport has left
  // never lands.
  std::uint32_t passes = 0;
  double bpm = 120.0;
  std::shared_ptr<const core::TempoMap> tempo_map;
  core::TempoCursor tempo_cursor;
};

// The monitor path's crossfading processor slot (monitor_slot.hpp runs it).
struct MonitorSlot {
  Owned<dsp::MonitorProcessor> current;
  // The processor fading in, or the one that left and waits to be retired.
  Owned<dsp::MonitorProcessor> next;
  // 0 steady, 1 crossfade (equal latency), 2 fading out, 3 fading in.
  std::uint8_t state = 0;
  float fade_position = 0.0F;
  float fade_step = 0.0F;
  // Largest excursion-model output on each side since the last publication.
  float excursion_peak_l = 0.0F;
  float excursion_peak_r = 0.0F;
};

// Per-block counts flushed into the observer's totals after mixing.
struct PendingDiagnostics {
  std::uint64_t instrument_events_dropped = 0;
  std::uint64_t rt_refused = 0;
};

struct RenderContext {
  // stream
  float sample_rate = 48000.0F;
  std::uint64_t output_channels = 2;

  // handles
  AudioCommandReceiver priority_commands;
  AudioCommandReceiver general_commands;
  std::shared_ptr<InstallMailbox> installs;  // the general channel's tickets resolve here
  std::shared_ptr<core::ObserverState> observer;
  std::optional<CollectorLink> collector;
  std::optional<VizLink> viz_link;
  std::shared_ptr<InputCapture> capture;  // the input ring's consumer side
  MidiOutSender midi_out;                 // events.midi_out points here

  // mixer (installed by AudioCommand::InstallMixerTopology)
  Owned<MixerTopology> mixer;
  // The harmony map every strip's first chain reads (kept for later
  // topologies and chain mounts); none: each harmonizer's own key.
  std::shared_ptr<const HarmonyMap> harmony_map;
  bool latency_dirty = false;
  std::shared_ptr<MixerPools> mixer_pools;
  std::shared_ptr<LookaheadHandle> lookahead;
  bool lookahead_enabled = false;
  std::shared_ptr<PluginReplyLink> plugin_replies;

  // transport
  Transport transport;
  // The lanes' values for the next loop wrap (loop_wrap_values.hpp).
  Owned<LoopStartValues> loop_start_values;

  // built-in instruments
  SynthInstrument synth;
  KickVoice kick;
  DrumKit drum_kit;
  // track samplers (AudioCommand::MountSamplerPatch), room for
  // kTrackSamplers reserved at set-up
  std::vector<Owned<SamplerInstrument>> samplers;
  // synth-engine instruments (AudioCommand::InstallHyperEngine), room for
  // kHyperEngineSlots reserved at set-up, and their load governors
  std::vector<Owned<HyperEngine>> hyper_engines;
  HyperGovernor hyper_governor;
  // orchestra instruments (AudioCommand::InstallOrchestra), room for
  // kOrchestraSlots reserved at set-up
  std::vector<Owned<OrchestraRack>> orchestras;
  // A render's rest still owes voices or racks of the two above; each block
  // does a bounded share (instrument_rest.hpp).
  bool instrument_rest_owed = false;

  // master chain parameters (every effect starts switched off) and the
  // chain's processing state at the stream rate
  Owned<core::FxParams> master_fx_params;
  Owned<FxChain> master_chain;
  // Some chain still owes the rest of a render's set-up or the stop's tail
  // clear; each block pays a bounded share (transport_chain_rest.hpp).
  bool chain_rest_owed = false;
  // A render's set-up holds the chains until its first frame or its end;
  // a chain mounted meanwhile is held too.
  bool chains_held_for_render = false;

  // safety limiter (runs only while the safety lock is on)
  std::unique_ptr<dsp::MasterLimiter> limiter;
  SafetyLimiterState limiter_state;
  bool safety_lock = false;

  // scheduled events, the metronome and their destinations (re-made
  // every block and for every command that dispatches)
  TransportEvents events;
  EventTargets event_targets;

  // audio clip players
  ClipPlayback clips;

  // the output's fade before a stop or pause halts the transport
  StopFade stop_fade;

  // effect chains waiting for their track's strip
  PendingChainMounts pending_chain_mounts;

  // asset audition into the master strip
  AuditionPlayer audition;

  // master bus and capture target
  std::vector<float> master_l;  // kMixerMaxBlock
  std::vector<float> master_r;  // kMixerMaxBlock
  bool master_capture = false;  // a master export runs: no click in the master
  RenderCaptureSource render_capture;  // what a render captures into the record ring
  // This block belongs to a render that captures: load handling that would
  // change the sound (quality governors, plug-in deadlines) stands aside.
  bool render_capturing = false;

  // audio input: the installed route list (AudioCommand::SetMonitorRoutes),
  // its resolved routes and the block's input frames, one plane per channel
  Owned<MonitorRouteList> monitor_route_specs;
  InputStageState input;
  std::vector<float> input_planes;   // kMaxCaptureChannels × kMixerMaxBlock
  std::vector<float> input_silence;  // kMixerMaxBlock zeros: a route without channels

  // control room and device output
  ControlRoomStage control_room;
  ControlRoomSettings control_room_settings;

  // monitor stage
  MonitorSlot monitor;

  // measurement sweep and capture (AudioCommand::InstallMeasurement)
  Owned<MeasurementIo> measurement;

  // visualisation
  VizState viz;

  // load accounting
  LoadAccounting load;

  // live notes waiting for their time
  std::array<LiveNoteEvent, kLiveNoteSlots> live_notes{};
  std::uint64_t live_note_count = 0;
  // this block's due events by frame, played from live_notes_due_next on
  std::array<PlacedLiveNote, kLiveNoteSlots> live_notes_due{};
  std::uint64_t live_notes_due_count = 0;
  std::uint64_t live_notes_due_next = 0;

  // block buffers
  std::vector<double> frame_secs;    // kMixerMaxBlock
  std::vector<double> frame_beats;   // kMixerMaxBlock: the transport position of each frame
  // The device block's frames after the pass being rendered (a block is
  // cut into passes at kMixerMaxBlock and at a loop's wrap): their input is
  // already in the ring but not behind the pass's own frames in time.
  std::uint32_t frames_after_pass = 0;
  std::vector<float> click_buffer;   // kMixerMaxBlock
  std::vector<float> int_scratch;    // channels × 16384 for integer devices, else empty

  // publication
  double device_latency_ms = 0.0;  // smoothed callback-to-playback estimate
  PendingDiagnostics pending;

  // Settled stages skip work whose result they know (settled_frames.hpp,
  // the control room's copied frames). Off, every stage runs in full: the
  // tests' reference for the same output.
  bool settled_fast_paths = true;
};

// Facts about the stream the context is built for.
struct StreamFacts {
  float sample_rate = 48000.0F;
  std::uint64_t channels = 2;
  bool integer_samples = false;  // 16- or 32-bit integer device buffers
};

// Builds a complete context: tables, instruments, defaults, buffers, and the
// transport resumed from the observer's published transport block. Runs on
// "kv-audio" before the stream opens; allocates.
[[nodiscard]] std::unique_ptr<RenderContext> build_render_context(const StreamFacts& stream,
                                                                  RenderHandles handles);

// Takes the borrowed handles back out of a context whose stream is gone.
[[nodiscard]] RenderHandles release_render_handles(RenderContext& context);

// The object retire paths the command application and the stages use: with
// a collector the object goes to it (leaked and counted when it is full),
// without one it is dropped in place. Audio thread.
void retire_or_drop_rt(RenderContext& context, RetiredObject object) noexcept;
void retire_string_rt(RenderContext& context, std::string text) noexcept;

// Any owned object the audio thread gives up (under its own kind, or kind 37
// when its type has none): nothing on the audio side ever frees one in place.
template <class T>
void retire_owned_rt(RenderContext& context, Owned<T>&& owned) noexcept {
  retire_owned_rt(context.collector ? &*context.collector : nullptr, std::move(owned));
}

}  // namespace kv::audio
