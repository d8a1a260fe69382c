// SET_ORCH_DOC, SET_ORCH_SECTION, SET_ORCH_PARAM, SET_ORCH_SEAT,
// SET_ORCH_EXPRESSION, ORCH_NOTE_ON and ORCH_NOTE_OFF: a track's orchestra.
// The document builds a whole rack here, off the audio thread, at the
// state's rate; the rest forward their values. None changes the session or
// answers with an event. The audio thread holds a few orchestras: a document
// for a track without one while all are held is turned away here, with a
// WARN, and no rack is built for it.
#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "audio/engine/audio_command.hpp"
#include "audio/engine/inline_str64.hpp"
#include "audio/instruments/orchestra_stage.hpp"
#include "core/log/log.hpp"
#include "orchestra/rack/orchestra_rack.hpp"
#include "server/dispatch/arms.hpp"
#include "server/dispatch/engine_install_order.hpp"
#include "server/wire/orchestra_device_commands.hpp"

namespace kv::server {
namespace {

using K = EngineActionKind;

float rack_rate(const AppState& app) {
    std::lock_guard lock(app.engine_state->mutex);
    const auto rate = app.engine_state->state.sample_rate;
    return rate < 8000 ? 48000.0F : static_cast<float>(rate);
}

std::string orchestra_holders_text(const std::vector<std::string>& holders) {
    std::string text;
    for (const std::string& id : holders) {
        if (!text.empty()) text += ", ";
        text += id;
    }
    return text;
}

// The track's orchestra: built and sent when the track holds a slot or one
// is free, else turned away with a WARN. The slot list changes only with a
// command the channel took, so it always holds every track the audio
// thread has an orchestra for, and the audio thread never refuses one.
void install_orchestra(const AppState& app, const action::SetOrchDoc& c) {
    auto& slots = *app.orchestra_tracks;
    std::lock_guard lock(slots.mutex);
    std::vector<std::string>& holders = slots.value;
    const auto held = std::ranges::find(holders, c.track_id);
    if (!c.sections) {
        if (send_engine_install(app, audio::AudioCommand::InstallOrchestra{nullptr, audio::inline_str64(c.track_id)}) &&
            held != holders.end()) {
            holders.erase(held);
        }
        return;
    }
    if (held == holders.end() && holders.size() >= audio::kOrchestraSlots) {
        core::logger(core::LogTarget::ServerRoutes)
            .warn("SET_ORCH_DOC: no orchestra for track {}: all {} orchestras are held (by {}); "
                  "SET_ORCH_DOC without \"sections\" for one of them frees its place",
                  c.track_id, audio::kOrchestraSlots, orchestra_holders_text(holders));
        return;
    }
    std::unique_ptr<orchestra::OrchestraRack> rack = orchestra::new_orchestra_rack(
        c.track_id, rack_rate(app), *c.sections, c.voices.value_or(orchestra::kOrchDefaultVoices));
    audio::Owned<audio::OrchestraRack> owned(
        rack.release(),
        audio::OwnedDeleter<audio::OrchestraRack>{[](audio::OrchestraRack* p) noexcept { delete p; }});
    if (send_engine_install(app, audio::AudioCommand::InstallOrchestra{std::move(owned), audio::inline_str64(c.track_id)}) &&
        held == holders.end()) {
        holders.push_back(c.track_id);
    }
}

}  // namespace

bool run_orchestra_arm(EngineAction& action, const ArmContext& ctx) {
    const AppState& app = ctx.app;
    switch (action.kind) {
        case K::SetOrchDoc:
            return with_record<action::SetOrchDoc>(action, [&](auto& c) { install_orchestra(app, c); });
        case K::SetOrchSection:
            return with_record<action::SetOrchSection>(action, [&](auto& c) {
                auto params = audio::make_owned<std::vector<float>>(std::move(c.params));
                send_command(app, audio::AudioCommand::SetOrchSection{std::move(params), audio::inline_str64(c.track_id),
                                                                      c.section});
            });
        case K::SetOrchParam:
            return with_record<action::SetOrchParam>(action, [&](auto& c) {
                send_command(app, audio::AudioCommand::OrchControlParam{c.value, c.id, audio::inline_str64(c.track_id),
                                                                        c.section});
            });
        case K::SetOrchSeat:
            return with_record<action::SetOrchSeat>(action, [&](auto& c) {
                audio::AudioCommand::OrchControlSeat seat;
                seat.values = {c.azimuth, c.distance, c.gain};
                seat.track_id = audio::inline_str64(c.track_id);
                seat.section = c.section;
                seat.standing = c.standing;
                seat.bytes = {c.instrument, c.board, c.poly, c.lead_voices};
                send_command(app, std::move(seat));
            });
        case K::SetOrchExpression:
            return with_record<action::SetOrchExpression>(action, [&](auto& c) {
                send_command(app, audio::AudioCommand::OrchControlExpression{c.slide, c.pressure, c.bend,
                                                                             audio::inline_str64(c.track_id), c.section});
            });
        case K::OrchNoteOn:
            return with_record<action::OrchNoteOn>(action, [&](auto& c) {
                send_track_note(app, audio::AudioCommand::OrchNoteOn{audio::inline_str64(c.track_id),
                                                                                  c.section, c.note, c.velocity});
            });
        case K::OrchNoteOff:
            return with_record<action::OrchNoteOff>(action, [&](auto& c) {
                send_track_note(app, audio::AudioCommand::OrchNoteOff{audio::inline_str64(c.track_id), c.section, c.note});
            });
        default: return false;
    }
}

}  // namespace kv::server
