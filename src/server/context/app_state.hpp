// AppState: the one context shared by everything that serves the front end
// (route handlers, /ws sessions, frame tasks, server tasks, dispatcher jobs).
// It holds only handles to shared objects, so a copy is cheap and every copy
// sees the same channels, maps and flags. Nothing in it is replaced after
// run_server assembles it; only the objects behind the handles change.
//
// Members appear in their fixed declaration order; subsystems that are not
// built yet add theirs in place when they arrive.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "audio/engine/audio_command.hpp"
#include "audio/fxchain/guitar_board.hpp"
#include "audio/instruments/midi_out.hpp"
#include "audio/mixer/automation/automation_lanes.hpp"
#include "audio/mixer/decoded_audio.hpp"
#include "audio/recorder/recorder.hpp"
#include "core/acoustics/room_wire.hpp"
#include "core/channel/bounded.hpp"
#include "core/channel/broadcast.hpp"
#include "core/channel/latest.hpp"
#include "core/channel/unbounded.hpp"
#include "core/lifecycle/shutdown_signal.hpp"
#include "core/observer/observer_state.hpp"
#include "core/session/session_json.hpp"
#include "core/session/session_state.hpp"
#include "plugins/plugin_host.hpp"
#include "server/automation/automation_inbox.hpp"
#include "server/context/client_id.hpp"
#include "server/context/event_text.hpp"
#include "server/context/job_results.hpp"
#include "server/jobs/device_queries.hpp"
#include "server/jobs/engine_flags.hpp"
#include "server/jobs/render_types.hpp"
#include "server/jobs/schedule_state.hpp"

namespace kv::audio {
struct TapRegistry;  // audio/taps/tap_registry.hpp
struct MeasurementCapture;  // audio/engine/measurement_capture.hpp
}  // namespace kv::audio

namespace kv::server {

struct AssetTable;      // server/assets/asset_table.hpp
struct PendingUploads;  // server/assets/asset_upload.hpp
struct OutputWatch;     // server/jobs/output_watchdog.hpp
struct MidiIo;          // server/midi/midi_io.hpp
struct NoteOutbox;      // server/context/note_outbox.hpp

// The newest visualisation frame (the audio side's latest-value channel).
using VizFrameBytes = std::vector<std::uint8_t>;
using VizReceiver = core::LatestReceiver<VizFrameBytes>;
// EventSender and EventReceiver: server/context/job_results.hpp.

// One binary frame for the clients (analysis taps, binary meters), shared
// read-only by every session that forwards it.
using BinaryFrame = std::shared_ptr<const std::vector<std::uint8_t>>;
using BinaryFrameSender = core::BroadcastSender<BinaryFrame>;
using BinaryFrameReceiver = core::BroadcastReceiver<BinaryFrame>;

inline constexpr std::size_t kBinaryFrameCapacity = 32;
inline constexpr std::size_t kMeterFrameCapacity = 8;

// An empty wake-up for the schedule builder.
struct ScheduleWake {};

// How far the schedule builder has come. Every request that marks the
// schedule stale counts one after setting its bits; a builder pass records
// the count it started from once everything it built was handed to the
// audio thread (no replacement left to retry). A render waits until the
// count it saw is recorded, so requests made after it cannot hold it up.
struct ScheduleProgress {
    std::atomic<std::uint64_t> requested{0};
    std::atomic<std::uint64_t> built{0};
};

// Schedule dirty bits.
inline constexpr std::uint8_t kDirtyClips = 1;
inline constexpr std::uint8_t kDirtyWarp = 2;
inline constexpr std::uint8_t kDirtyMixer = 4;
inline constexpr std::uint8_t kDirtyArmedInputs = 8;
// The transport and master records a fresh render context starts without
// (tempo map, loop, time signature, metronome, master effects, safety lock).
inline constexpr std::uint8_t kDirtyRenderState = 16;
// Everything a new render context needs from the session: set whenever a
// stream (re)starts.
inline constexpr std::uint8_t kDirtyStreamRestart =
    kDirtyClips | kDirtyWarp | kDirtyMixer | kDirtyArmedInputs | kDirtyRenderState;

// Which client, if any, holds a claim (native output, measurement).
struct OwnerClaim {
    bool claimed = false;
    ClientId owner{};
};

// The room measurement in progress: its request id and the run it shares
// with the audio thread and its task. At most one; empty between runs.
struct MeasurementSlot {
    std::uint32_t request_id = 0;
    std::shared_ptr<audio::MeasurementCapture> run;
};

// What the /ws sessions publish about their clients: how many want JSON
// "METERS" and how many binary meter frames (read by the meter publisher),
// and whether a client holds the native output.
struct ClientCounters {
    std::atomic<std::uint64_t> json_meter_clients{0};
    std::atomic<std::uint64_t> binary_meter_clients{0};
    std::atomic<std::uint8_t> output_claimed{0};
};

// What decides whether a track's new pedal board is built whole or sent as
// parameters: a neutral board has no runtime board, so a change of
// neutrality is a change of structure even when the layouts match.
struct GuitarBoardStructure {
    dsp::BoardLayout layout{};
    bool neutral = true;
    friend bool operator==(const GuitarBoardStructure&, const GuitarBoardStructure&) = default;
};

// A plain lock around a value: held only for short, non-waiting sections.
template <class T>
struct Locked {
    std::mutex mutex;
    T value{};  // guarded by mutex
};

// The measured room the monitor correction is designed from, as received,
// and the /ws client that sent it (its leave clears it). Shared read-only:
// a design takes the pointer and never holds the lock while it runs.
struct StoredRoomProfile {
    std::shared_ptr<const core::RoomProfile> profile;
    ClientId owner{};
};

// The last SET_MONITOR_CORRECTION that put a correction on the monitor
// path: a stream rebuild starts the path empty, and the request is made
// again for the new stream.
struct CorrectionRequest {
    core::MonitorSettings settings;
    std::optional<std::string> profile_id;
};

struct AppState {
    std::shared_ptr<core::SessionState> engine_state;                  // 1
    EventSender event_tx;                                              // 2
    BinaryFrameSender binary_frame_tx;                                 // 3
    BinaryFrameSender meter_frame_tx;                                  // 4
    std::shared_ptr<audio::AudioCommandSenders> commands;              // 5
    // 7: the template receiver every /viz session copies; never read itself.
    std::shared_ptr<Locked<VizReceiver>> viz_rx;                       // 7
    std::shared_ptr<core::ObserverState> observer;                     // 8
    std::shared_ptr<const std::string> token;                          // 9
    std::shared_ptr<const std::vector<std::string>> extra_origins;     // 10
    std::shared_ptr<AssetTable> assets;                                // 11
    std::shared_ptr<std::atomic<std::uint8_t>> schedule_dirty;         // 30
    core::BoundedSender<ScheduleWake> schedule_wake_tx;                // 31
    std::shared_ptr<std::atomic<std::uint8_t>> schedule_busy;          // 32
    std::shared_ptr<std::atomic<std::uint32_t>> transport_generation;  // 34
    // Raised under the session lock by every command that moves the
    // position (SEEK, a pre-roll, a render's start), so a stop finishing
    // after it knows the audio position it read may predate the move.
    std::shared_ptr<std::atomic<std::uint64_t>> position_epoch = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::shared_ptr<ScheduleProgress> schedule_progress = std::make_shared<ScheduleProgress>();
    std::shared_ptr<std::atomic<std::uint64_t>> ws_clients;            // 40
    std::shared_ptr<Locked<OwnerClaim>> output_owner;                  // 41
    std::shared_ptr<core::ShutdownSignal> shutdown_notifier;           // 42
    std::shared_ptr<PendingUploads> pending_uploads;                   // 43
    std::shared_ptr<Locked<OwnerClaim>> capture_lock;                  // 45
    // The measurement run slot; the claim is capture_lock.
    std::shared_ptr<Locked<MeasurementSlot>> measurement_run = std::make_shared<Locked<MeasurementSlot>>();
    std::shared_ptr<ClientCounters> clients;
    // Formats and hosts this engine offers; read once at start-up because
    // probing the low-latency host briefly opens a client on it.
    core::PluginHostingFeatures hosting;
    // Capture flags, render window and record ring shared with the audio
    // thread and the recorder.
    std::shared_ptr<EngineFlags> engine_flags = audio::new_recorder_shared();
    std::shared_ptr<Locked<std::optional<RenderSlot>>> render_slot =
        std::make_shared<Locked<std::optional<RenderSlot>>>();
    core::UnboundedSender<audio::TakeRequest> recorder_tx{};
    // The topology the audio thread was last sent (strip rows, VCA offsets).
    std::shared_ptr<Locked<MixerView>> mixer_view = std::make_shared<Locked<MixerView>>();
    // What the clip-player job remembers between runs, under its own lock.
    std::shared_ptr<Locked<ClipPlayerMemory>> clip_player_memory = std::make_shared<Locked<ClipPlayerMemory>>();
    // Requests to the plug-in host thread; unconnected when the engine has
    // none, and then every request is reported as undeliverable.
    core::BoundedSender<plugins::PluginHostCommand> plugin_host_tx{};
    // Queued and running host and device listings.
    std::shared_ptr<DeviceScans> device_scans = std::make_shared<DeviceScans>();
    // The output watchdog's due times and its timer's wake-up.
    std::shared_ptr<OutputWatch> output_watch{};
    // The insert tuning mode each existing track's strip was last sent (track
    // id -> mode byte): the session does not keep it, and a strip built anew
    // (after a stream rebuild, say) must start from it. A removed track's
    // entry goes with it.
    std::shared_ptr<Locked<std::map<std::string, std::uint8_t, std::less<>>>> insert_tuning_modes =
        std::make_shared<Locked<std::map<std::string, std::uint8_t, std::less<>>>>();
    // The tracks holding one of the audio thread's orchestra slots, in the
    // order SET_ORCH_DOC gave them theirs: a track keeps its slot, removed
    // or not, until a document without sections frees it.
    std::shared_ptr<Locked<std::vector<std::string>>> orchestra_tracks =
        std::make_shared<Locked<std::vector<std::string>>>();
    // The last metronome setting sent: the session does not keep it, and a
    // new render context must be given it again.
    std::shared_ptr<Locked<std::optional<audio::AudioCommand::SetMetronome>>> metronome =
        std::make_shared<Locked<std::optional<audio::AudioCommand::SetMetronome>>>();
    // The engine's offline warp renders (WARP_CLIP) by clip id; a clip's
    // render wins over its asset. Lock order: the asset store, then this.
    std::shared_ptr<Locked<std::unordered_map<std::string, audio::SharedDecodedAudio>>> clip_renders =
        std::make_shared<Locked<std::unordered_map<std::string, audio::SharedDecodedAudio>>>();
    // True while warp is bypassed: clips play their unwarped source.
    std::shared_ptr<std::atomic<bool>> warp_bypass = std::make_shared<std::atomic<bool>>(false);
    // The lanes automation playback plays, replaced whole by SET_AUTOMATION;
    // a tick takes the pointer and evaluates without the lock.
    std::shared_ptr<Locked<std::shared_ptr<const std::vector<audio::AutomationLane>>>> automation_lanes =
        std::make_shared<Locked<std::shared_ptr<const std::vector<audio::AutomationLane>>>>();
    // Notes for the automation task from the mixer commands and the
    // transport starts (server/automation/automation_inbox.hpp).
    std::shared_ptr<Locked<AutomationInbox>> automation_inbox = std::make_shared<Locked<AutomationInbox>>();
    // Raised after each mixer topology the mixer job hands to the audio
    // thread: a new topology starts from the stored strip settings.
    std::shared_ptr<std::atomic<std::uint64_t>> mixer_generation = std::make_shared<std::atomic<std::uint64_t>>(0);
    // A safety-lock flag the general channel refused, to offer again:
    // 0 none, 1 off, 2 on. Changed only under the session lock.
    std::shared_ptr<std::atomic<std::uint8_t>> pending_safety_lock = std::make_shared<std::atomic<std::uint8_t>>(0);
    // MIDI ports: the output thread's channels, the output registry and the
    // open inputs. Set by assemble_app_state.
    std::shared_ptr<MidiIo> midi{};
    // The analysis taps the clients switched on, by track (weak handles);
    // set by assemble_app_state.
    std::shared_ptr<audio::TapRegistry> taps{};
    // Per track, the structure of the last pedal board the audio thread
    // accepted (layout and whether it was neutral): a board with the same
    // structure travels as parameters only. Lock order: harm_pedal_index,
    // then this.
    std::shared_ptr<Locked<std::unordered_map<std::string, GuitarBoardStructure>>> guitar_board_kinds =
        std::make_shared<Locked<std::unordered_map<std::string, GuitarBoardStructure>>>();
    // Per note number, the tracks MIDI_NOTE_ON without a "track_id" played
    // on, oldest first ("" for the synth bus): MIDI_NOTE_OFF without one goes
    // to the same track, whatever is armed by then.
    std::shared_ptr<Locked<std::array<std::vector<std::string>, 256>>> untargeted_live_notes =
        std::make_shared<Locked<std::array<std::vector<std::string>, 256>>>();
    // Note-offs held back from full command channels and the ends of dropped
    // note-ons (server/dispatch/note_sends.hpp); set by assemble_app_state.
    std::shared_ptr<NoteOutbox> note_outbox{};
    // Per track, the uid of each pedal of its last board to its place.
    std::shared_ptr<Locked<std::unordered_map<std::string, audio::PedalUidMap>>> harm_pedal_index =
        std::make_shared<Locked<std::unordered_map<std::string, audio::PedalUidMap>>>();
    // SET_MONITOR_CORRECTION's measured room, and the count its requests and
    // its owner's leave raise: a design whose request is no longer the
    // newest is dropped unseen.
    std::shared_ptr<Locked<std::optional<StoredRoomProfile>>> room_profile =
        std::make_shared<Locked<std::optional<StoredRoomProfile>>>();
    std::shared_ptr<std::atomic<std::uint64_t>> correction_generation = std::make_shared<std::atomic<std::uint64_t>>(0);
    // None once a request turned the correction off or the room's owner left.
    std::shared_ptr<Locked<std::optional<CorrectionRequest>>> correction_in_force =
        std::make_shared<Locked<std::optional<CorrectionRequest>>>();
    // The failure events of recent job results, for sessions that lag past
    // one (publish_job_result).
    std::shared_ptr<JobResultLedger> job_results = std::make_shared<JobResultLedger>();
    // The cancel flag of each running stem separation, by request id: the
    // dispatcher adds an entry and sets flags, the job removes its entry
    // when it ends.
    std::shared_ptr<Locked<std::unordered_map<std::uint32_t, std::shared_ptr<std::atomic<bool>>>>> stem_jobs =
        std::make_shared<Locked<std::unordered_map<std::uint32_t, std::shared_ptr<std::atomic<bool>>>>>();
};

// What the engine's main routine hands over; run_server builds the rest.
struct ServerInputs {
    std::shared_ptr<core::SessionState> engine_state;
    EventSender event_tx;
    std::shared_ptr<audio::AudioCommandSenders> commands;
    std::shared_ptr<core::ObserverState> observer;
    VizReceiver viz_rx{};  // no channel (tests): /viz sessions never receive a frame
    std::string token;  // empty: no token required
    std::shared_ptr<core::ShutdownSignal> shutdown_notifier;
    bool low_latency_host = true;  // whether the low-latency audio host exists here
    core::BoundedSender<plugins::PluginHostCommand> plugin_host_commands{};
    std::shared_ptr<audio::RecorderShared> recorder{};  // none: a private one
    core::UnboundedSender<audio::TakeRequest> recorder_commands{};
    std::optional<core::UnboundedReceiver<audio::RecordedTake>> recorder_takes{};
    std::shared_ptr<const audio::InputCapture> input_capture{};  // none: input figures read 0
    // The MIDI output thread's channels; unconnected (tests): MIDI is dropped.
    core::UnboundedSender<audio::MidiOutControl> midi_out_control{};
    core::BoundedSender<audio::MidiOutMessage> midi_out{};
};

// The server-side members, created empty, with the receivers run_server
// keeps so that a send on either binary broadcast always finds one.
struct AssembledState {
    AppState app;
    BinaryFrameReceiver held_binary_rx;
    BinaryFrameReceiver held_meter_rx;
    core::BoundedReceiver<ScheduleWake> schedule_wake_rx;
    std::optional<core::UnboundedReceiver<audio::RecordedTake>> recorder_takes{};
};

// Builds AppState from the hand-over plus the extra trusted origins (already
// split). Any thread; allocates.
[[nodiscard]] AssembledState assemble_app_state(ServerInputs inputs,
                                                std::vector<std::string> extra_origins);

}  // namespace kv::server

namespace kv::server {

// The process-wide copy of the schedule-builder wake-up for code that has no
// AppState (the event pump). Set at most once; later publications are
// dropped.
struct ScheduleWaker {
    std::shared_ptr<std::atomic<std::uint8_t>> dirty;
    core::BoundedSender<ScheduleWake> wake_tx;
    std::shared_ptr<ScheduleProgress> progress{};
};

// Publishes the slot unless it is already set. Any thread.
void publish_schedule_waker(ScheduleWaker waker);

// ORs `bits` into the dirty byte and wakes the builder; does nothing while
// the slot is unset. Any non-real-time thread; never blocks.
void mark_schedule_dirty_via_waker(std::uint8_t bits);

// Records whether a client holds the native output, for the server side
// (watchdog, counters) and for the audio thread, whose output stage plays
// only while the output is owned. Any non-real-time thread.
inline void set_output_claimed(const AppState& app, bool claimed) noexcept {
    const std::uint8_t v = claimed ? 1 : 0;
    app.clients->output_claimed.store(v, std::memory_order_release);
    if (app.observer) app.observer->native_output_owned.store(v, std::memory_order_release);
}

}  // namespace kv::server
