// Automation playback: a server task that, every 16 ms while the transport
// runs, evaluates the automation lanes at the playhead and sends the mixer
// and effect values that moved to the audio thread; when the transport
// stops, or a target's lane goes, it puts the automated strips and effect
// parameters back, and a mixer or effect command on a target a lane reads
// has the lane's value sent again. A transport start sends the lanes'
// values ahead of its Play (send_automation_start). While the session
// loops, each tick also sends the lanes' values at the loop's start, which
// the audio side holds and plays from the next wrap's first frame; the
// values it sends while playing carry the timeline pass they were evaluated
// in, so one evaluated before a wrap, a Seek or a Play never lands after
// it. While a
// render is armed the same values go ahead of the render's playhead,
// stamped with their beats, so that they land on their block however late
// the tick wakes (audio/engine/stamped_automation.hpp).
//
// The tick is separate from the task so that it can run over any command
// sink (the engine's general channel, or a test's fake one).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "audio/engine/audio_command.hpp"
#include "audio/engine/stamped_automation.hpp"
#include "core/session/records.hpp"
#include "server/automation/lane_values.hpp"
#include "server/context/app_state.hpp"

namespace kv::server {

// Lanes beyond this many are stored and announced but not played, so one
// tick's work stays bounded.
inline constexpr std::size_t kMaxPlayedLanes = 4096;

inline constexpr std::uint32_t kAutomationTickMs = 16;
// How long an idle task sleeps when no bell rings: it then also sees a stop
// request.
inline constexpr std::chrono::milliseconds kAutomationIdleLook{500};

// Where the task's engine commands go: true when the command was queued.
// A refused command may be moved from.
using OfferCommand = std::function<bool(audio::AudioCommand&)>;

// Whether a track's effect chain is mounted on the audio side: effect lanes
// of other tracks change and send nothing.
using FxChainMounted = std::function<bool(const core::EngineState&, std::string_view track_id)>;

// Where a render's stamped values go: true when queued. A refused record
// may be moved from.
using OfferStamped = std::function<bool(audio::StampedAutomation&)>;

struct AutomationEnv {
    OfferCommand offer;
    FxChainMounted fx_mounted;
    OfferStamped offer_stamped{};  // none: renders are played like live playback
};

// While a render captures, values are sent this far ahead of its playhead,
// one evaluation per audio block, so that a tick the machine wakes late
// still finds them in place.
inline constexpr double kRenderLookaheadSecs = 0.5;
// How many frames apart a render's values are evaluated when the stream
// has not said its block size yet.
inline constexpr std::uint32_t kRenderStampFrames = 256;

// The task's progress through one render.
struct RenderStamping {
    std::uint32_t render_id = 0;  // the render's capture generation (0: none yet)
    double next_secs = 0.0;       // the next evaluation's timeline position
    bool sending = false;         // values (and horizons) go out for this render
    bool at_start = false;        // the next evaluation is the render's first frame's
};

using TrackParamKey = std::pair<std::string, std::string>;  // track id, engine key

// The task's own memory; only the task touches it.
struct AutomationPlayback {
    // Last values queued; they only detect changes, and a new mixer
    // topology empties them.
    std::map<std::string, double> sent_gains;
    std::map<std::string, double> sent_pans;
    std::map<std::string, bool> sent_mutes;
    std::map<std::string, double> applied_master;
    std::map<TrackParamKey, double> applied_track;

    // What the restore puts back: the automated strips, and for each
    // automated effect parameter the value it had before automation (or
    // that a command gave it since) and the value automation last stored.
    std::set<std::string> gain_targets;
    std::set<std::string> pan_targets;
    std::set<std::string> mute_targets;
    struct ParamMemory {
        double before = 0.0;
        double written = 0.0;
    };
    std::map<std::string, ParamMemory> master_memory;
    std::map<TrackParamKey, ParamMemory> track_memory;
    // Effect chains whose record must go out again as the session holds it
    // once no lane drives them: a start sent them lane values the session
    // never held, or their give-back was refused.
    std::set<std::string> fx_resend_tracks;
    bool fx_resend_master = false;
    // The transport generation of a start whose values went ahead of its
    // Play: until the transport plays, nothing is put back.
    std::uint32_t start_generation = 0;

    // Restore commands the channel refused, offered again in order.
    std::vector<audio::AudioCommand> unsent_restore;

    std::uint64_t seen_mixer_generation = 0;
    // The transport generation of the last playing tick: a STOP and a PLAY
    // between two ticks still count as a stop.
    std::uint32_t seen_transport_generation = 0;
    // The timeline passes the last playing tick saw: after a loop wrap, a
    // Seek or a Play every value goes again, those sent before it being
    // dropped by the audio side.
    std::uint32_t seen_passes = 0;
    // The audio side holds loop-start values from this task or a start.
    bool loop_values_held = false;
    bool active = false;
    // The automation bell's ring count the task last saw.
    std::uint64_t seen_rings = 0;
    RenderStamping render;
};

enum class TickResult : std::uint8_t { Continue, Stop };

// A fresh playback state that has seen the current mixer generation.
[[nodiscard]] AutomationPlayback start_automation_playback(const AppState& app);

// One tick's work (everything between two sleeps). Stop: a stop was
// requested and the task must end, without a restore. Targets whose lanes
// are gone get their own values back at once; a strip a command has set
// since the last tick gets its lane's value again.
TickResult automation_tick(AutomationPlayback& pb, const AppState& app, const AutomationEnv& env);

// True when a tick could do nothing but look: no lanes to play, nothing to
// put back or offer again, no safety-lock flag to retry. Until
// ring_automation_bell, the task then sleeps instead of ticking.
[[nodiscard]] bool automation_idle(const AutomationPlayback& pb, const AppState& app);

// The last render whose start the task has prepared: its values up to the
// look-ahead are queued (or it has no lanes). Any thread.
[[nodiscard]] std::uint32_t automation_primed_render() noexcept;

// Whether the engine's automation task runs (a render waits for its
// preparation only then). Any thread.
[[nodiscard]] bool automation_task_running() noexcept;

// Tells the automation task that it has work again (new lanes, a
// safety-lock flag to retry), waking it if it sleeps. Any thread; never
// waits.
void ring_automation_bell();

// The engine's environment: the general channel (a refusal is counted) and
// no mounted effect chains until the effect chain publishes its set.
[[nodiscard]] AutomationEnv engine_automation_env(const AppState& app);

// Starts the task on its own runtime, once, for the life of the process; it
// ends at the first tick that sees a stop request (an idle task looks every
// kAutomationIdleLook).
void start_automation_playback_task(const AppState& app);

// Sends every lane's value at the transport's stored position, each landing
// at once (no ramp from what the strip or chain held), on the channel that
// carries the transport's own commands, so a Play or Seek sent right after
// finds them in place; the task is told, to take the targets over.
// `generation` is the transport generation the start belongs to. With
// AfterInstalls they go on the general channel instead, behind the mixer
// install a start has just queued there (RECORD's), which the audio side
// takes after the transport's commands of the same block: the values then
// land on the new strips, still before the first frame played. Any thread
// but the audio thread; never waits.
enum class StartValuesRoute : std::uint8_t { AheadOfTransport, AfterInstalls };
void send_automation_start(const AppState& app, std::uint32_t generation,
                           StartValuesRoute route = StartValuesRoute::AheadOfTransport);

// The values the lanes give their targets now, while the audio side plays
// them: the transport plays or a render is armed; empty otherwise (the
// targets then play their own values). A mixer or effect command on a
// target named here stores its value as the target's own and leaves the
// lane's value playing: the own value comes back when the lane goes or the
// transport stops. Takes the lanes' lock alone; any thread but the audio
// thread; never waits for the task.
[[nodiscard]] LaneValues lanes_reading_now(const AppState& app);

// Gives a copy of a chain's record, on its way to the audio side, the
// values `now` (lanes_reading_now) holds for that chain's parameters: the
// master's, or the track's. True when `now` holds any.
bool hold_master_lane_params(const LaneValues& now, core::FxParams& params);
bool hold_track_lane_params(const LaneValues& now, std::string_view track_id, core::FxParams& params);

// A command on a target a lane reads was stored and not played: the task
// takes the target over, so that the stored value comes back when the lane
// goes or the transport stops, even if the task has not played the lane
// yet. A chain is the master's when `track_id` is none. Any thread; takes
// the inbox's lock alone.
enum class StripSetting : std::uint8_t { Fader, Pan, Mute };
void note_held_strip(const AppState& app, std::string_view track_id, StripSetting setting);
void note_held_chain(const AppState& app, std::optional<std::string_view> track_id);

// A mixer command has just sent the fader, pan or mute of `track_id` to the
// audio side: if a lane drives it (its lane came after the command looked),
// the task sends the lane's value again at its next tick.
void note_strip_command(const AppState& app, std::string_view track_id, StripSetting setting);

// The current value of one effect parameter, as set_fx_param stored it;
// none for an unknown key or a macro without its parameter list.
[[nodiscard]] std::optional<double> fx_param_value(const core::FxParams& params, std::string_view key) noexcept;

}  // namespace kv::server
