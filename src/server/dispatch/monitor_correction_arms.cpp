// The arm of SET_MONITOR_CORRECTION. It runs on a thread of its own (see
// command_path), so the design may take its time there: the requesting
// client's later commands wait behind it, other clients' do not.
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "audio/engine/owned.hpp"
#include "core/log/log.hpp"
#include "core/reader/json_tree_helpers.hpp"
#include "platform/thread.hpp"
#include "core/util/json_writer.hpp"
#include "dsp/roomcorrect/monitor_processor.hpp"
#include "server/dispatch/arms.hpp"
#include "server/dispatch/monitor_correction.hpp"
#include "server/wire/monitoring_commands.hpp"

namespace kv::server {
namespace {

// Designs a monitor correction from the stored room and hands the finished processor to the audio
// thread. Each request takes a new number from a shared counter, and a design that finds a newer
// number when it finishes ends without an event. The stored room with its owner and the request in
// force sit behind separate locks, held only for short copies, so no design runs under one. When
// the room's owner leaves, the same counter is raised; after a stream rebuild the request in force
// runs again through the same path as a command.
spdlog::logger& monitor_log() { return core::logger(core::LogTarget::ServerRoutes); }

constexpr std::string_view kNoProfile =
    "no room profile has been sent to the engine — send the measurement with the settings";
constexpr std::string_view kDesignerFailed = "the correction designer failed";

// An absent text becomes JSON null, while an empty one stays an empty string, so clients can tell
// the two apart.
nlohmann::json optional_text(std::optional<std::string_view> text) {
    return text ? nlohmann::json(std::string(*text)) : nlohmann::json(nullptr);
}

nlohmann::json excursion_json(const std::optional<acoustics::ExcursionReport>& e) {
    // Null stands for a channel without an excursion report; the key itself stays in the report.
    if (!e) return nullptr;
    nlohmann::json j = nlohmann::json::object();
    j["acousticSlopeDbPerOct"] = e->acoustic_slope_db_per_oct;
    j["alignment"] = e->alignment;
    j["boxTuningHz"] = e->box_tuning_hz;
    j["hpHz"] = e->hp_hz;
    j["hpStages"] = e->hp_stages;
    j["source"] = e->source;
    j["usableLowHz"] = e->usable_low_hz;
    return j;
}

void broadcast_state(const AppState& app, std::optional<std::string_view> error,
                     std::optional<std::string_view> profile_id, const acoustics::MonitorCorrectionReport* report) {
    broadcast_event_text(app, monitor_correction_event_text(error, profile_id, report));
}

// A swap command without a processor empties the slot, which takes the correction out of the
// monitor path.
void remove_correction(const AppState& app) { send_command(app, audio::AudioCommand::SwapPreviewSlot{}); }

void set_correction_in_force(const AppState& app, std::optional<CorrectionRequest> request) {
    std::lock_guard lock(app.correction_in_force->mutex);
    app.correction_in_force->value = std::move(request);
}

std::optional<std::string_view> requested_id(const action::SetMonitorCorrection& c) {
    if (!c.profile_id) return std::nullopt;
    // The view points into the command, so it must not be used after the command is gone.
    return std::string_view(*c.profile_id);
}

double engine_rate(const AppState& app) {
    std::lock_guard lock(app.engine_state->mutex);
    const std::uint32_t rate = app.engine_state->state.sample_rate;
    // A stored rate below 8000, 0 included, is replaced by 48000 so that the design gets a usable
    // rate; 44100 is passed on as it is.
    return rate < 8000 ? 48000.0 : static_cast<double>(rate);
}

void set_monitor_correction(action::SetMonitorCorrection& c, const ArmContext& ctx) {
    const AppState& app = ctx.app;
    // fetch_add returns the old count, so 1 is added to get this request's own number: a counter
    // at 4 makes this request 5. It is taken before any other work, so designs already running
    // become outdated at once.
    const std::uint64_t generation = app.correction_generation->fetch_add(1, std::memory_order_acq_rel) + 1;
    // A room sent along is stored even when the settings turn the correction off, and replaces the
    // earlier one together with its owner.
    if (c.profile) {
        // Shared and constant: a design that already holds the earlier room keeps it alive and
        // unchanged while this one takes its place.
        auto stored = std::make_shared<const core::RoomProfile>(std::move(*c.profile));
        std::lock_guard lock(app.room_profile->mutex);
        app.room_profile->value = StoredRoomProfile{std::move(stored), ctx.client};
    }
    // Turning off needs no room, so it is settled before the room checks. The request in force is
    // cleared as well, otherwise the next stream rebuild would bring the correction back.
    if (!c.settings.enabled) {
        set_correction_in_force(app, std::nullopt);
        remove_correction(app);
        broadcast_state(app, std::nullopt, requested_id(c), nullptr);
        return;
    }
    std::shared_ptr<const core::RoomProfile> profile;
    {
        std::lock_guard lock(app.room_profile->mutex);
        // Only the pointer is copied under the lock, so the long design does not block clients
        // that store or release a room.
        if (app.room_profile->value) profile = app.room_profile->value->profile;
    }
    if (!profile) {
        broadcast_state(app, kNoProfile, requested_id(c), nullptr);
        return;
    }
    // The ids are compared only when both are present and not empty. A request without an id, or a
    // stored room without one, takes whatever room is held.
    if (c.profile_id && !c.profile_id->empty() && !profile->id.empty() && *c.profile_id != profile->id) {
        broadcast_state(app, fmt::format("the engine holds profile \"{}\" — re-send \"{}\" to use it", profile->id,
                                         *c.profile_id),
                        requested_id(c), nullptr);
        return;
    }
    const double rate = engine_rate(app);

    // Three results are kept apart: empty means the designer threw, an error inside means it
    // declined with a reason, and a value is a finished correction.
    std::optional<std::expected<acoustics::MonitorCorrection, std::string>> outcome;
    std::string failure;
    // This may run on a bare thread, where an escaping exception would end the process, so
    // everything thrown by the designer is caught.
    try {
        outcome = acoustics::design_monitor_correction(c.settings, *profile, rate);
    } catch (const std::exception& e) {
        failure = e.what();
    } catch (...) {
        failure = "unknown exception";
    }
    // Checked before any result is reported, failures included, so an outdated request sends no
    // event that could contradict the newer one.
    if (app.correction_generation->load(std::memory_order_acquire) != generation) return;
    // From here on events name the room actually used, not the id asked for. The view stays valid
    // because `profile` keeps the room alive.
    const std::string_view stored_id = profile->id;
    if (!outcome) {
        // The exception's own text goes to the log; clients get the fixed message.
        monitor_log().warn("monitor correction design panicked: {}", failure);
        broadcast_state(app, kDesignerFailed, stored_id, nullptr);
        return;
    }
    if (!*outcome) {
        broadcast_state(app, outcome->error(), stored_id, nullptr);
        return;
    }
    acoustics::MonitorCorrection& done = **outcome;
    // A reference into `outcome`, which must outlive the final broadcast. Moving the processor out
    // below leaves the report intact.
    const acoustics::MonitorCorrectionReport& r = done.report;
    monitor_log().info(
        "monitor correction ON — room \"{}\" ({}), {}, {} taps, {} + {} biquads, {} samples latency, designed in "
        "{:.0f} ms",
        profile->name, profile->id,
        c.settings.mode == core::CorrectionMode::LinearPhase ? "LinearPhase" : "ZeroLatency", r.fir_taps, r.biquads_l,
        r.biquads_r, r.latency_samples, r.design_ms);
    send_command(app, audio::AudioCommand::SwapPreviewSlot{
                          audio::make_owned<dsp::MonitorProcessor>(std::move(done.processor))});
    {
        // A newer request (one turning the correction off among them) decides.
        std::lock_guard lock(app.correction_in_force->mutex);
        if (app.correction_generation->load(std::memory_order_acquire) == generation) {
            // Keeps the settings and the requested id but not the room: a repeat reads the room
            // stored at that time.
            app.correction_in_force->value = CorrectionRequest{c.settings, c.profile_id};
        }
    }
    broadcast_state(app, std::nullopt, stored_id, &r);
}

}  // namespace

nlohmann::json monitor_correction_report_json(const acoustics::MonitorCorrectionReport& r) {
    // Six curves are grouped under one key: the correction and the measurement for left and right,
    // their frequencies and the target curve.
    nlohmann::json curves = nlohmann::json::object();
    curves["correctionL"] = core::floats_to_json_array(r.correction_l);
    curves["correctionR"] = core::floats_to_json_array(r.correction_r);
    curves["hz"] = core::floats_to_json_array(r.hz);
    curves["measuredL"] = core::floats_to_json_array(r.measured_l);
    curves["measuredR"] = core::floats_to_json_array(r.measured_r);
    curves["target"] = core::floats_to_json_array(r.target_curve);
    nlohmann::json j = nlohmann::json::object();
    j["biquadsL"] = r.biquads_l;
    j["biquadsR"] = r.biquads_r;
    j["crossfeed"] = r.crossfeed;
    // `curves` is moved, not copied, since the arrays can be long; it must not be read after this.
    j["curves"] = std::move(curves);
    j["designMs"] = r.design_ms;
    j["excursionL"] = excursion_json(r.excursion_l);
    j["excursionR"] = excursion_json(r.excursion_r);
    j["firTaps"] = r.fir_taps;
    j["latencySamples"] = r.latency_samples;
    j["makeupDb"] = r.makeup_db;
    j["meter"] = r.meter;
    j["monoAmount"] = r.mono_amount;
    j["peakBoostDb"] = r.peak_boost_db;
    j["schroederHz"] = r.schroeder_hz;
    j["target"] = r.target;
    j["warnings"] = core::json_array_of_strings(r.warnings);
    return j;
}

std::string monitor_correction_event_text(std::optional<std::string_view> error,
                                          std::optional<std::string_view> profile_id,
                                          const acoustics::MonitorCorrectionReport* report) {
    nlohmann::json event = nlohmann::json::object();
    // All five keys are present in every event. Those without a value are null, so clients need
    // not test for missing keys.
    event["active"] = report != nullptr;
    event["error"] = optional_text(error);
    event["event"] = "MONITOR_CORRECTION_STATE";
    event["profile_id"] = optional_text(profile_id);
    event["report"] = report != nullptr ? monitor_correction_report_json(*report) : nlohmann::json(nullptr);
    return core::write_json(event);
}

void release_room_profile(const AppState& app, const ClientId& client) {
    {
        std::lock_guard lock(app.room_profile->mutex);
        // Leaves early when no room is stored or another client sent it, so such a leave does not
        // disturb the running correction.
        if (!app.room_profile->value || !(app.room_profile->value->owner == client)) return;
        app.room_profile->value.reset();
    }
    // Raised after the room is gone: a design still running from it then fails its number check
    // and ends without a result.
    app.correction_generation->fetch_add(1, std::memory_order_acq_rel);
    set_correction_in_force(app, std::nullopt);
    remove_correction(app);
}

void repeat_monitor_correction(const AppState& app) {
    std::optional<CorrectionRequest> request;
    {
        std::lock_guard lock(app.correction_in_force->mutex);
        // Copied under the lock, so the new thread works on its own request even if another
        // command changes the stored one meanwhile.
        request = app.correction_in_force->value;
    }
    if (!request) return;
    monitor_log().info("audio stream rebuilt: the monitor correction is designed again for it");
    // No room is put into this command, so the run uses the stored one and leaves its owner as it
    // is.
    action::SetMonitorCorrection c;
    c.settings = std::move(request->settings);
    c.profile_id = std::move(request->profile_id);
    try {
        // The design may take long: a thread of its own, like the command's.
        std::thread([app, c = std::move(c)]() mutable {
            platform::set_current_thread_name("kv-monitor-design");
            // Nobody asked for this run. The client in the context is used only as the owner of a
            // room sent along, and there is none here.
            const ClientId nobody{};
            set_monitor_correction(c, ArmContext{app, nobody, {}});
        }).detach();
    } catch (const std::system_error& e) {
        // std::thread throws when no thread can be started. The failure is logged and the stored
        // request stays, so a later rebuild can try again.
        monitor_log().warn("the monitor correction could not be designed again ({})", e.what());
    }
}

bool run_monitor_correction_arm(EngineAction& action, const ArmContext& ctx) {
    // Any other kind is left for the other arms, with the action untouched.
    if (action.kind != EngineActionKind::SetMonitorCorrection) return false;
    return with_record<action::SetMonitorCorrection>(action, [&](auto& c) { set_monitor_correction(c, ctx); });
}

}  // namespace kv::server
