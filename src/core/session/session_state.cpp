/*
 * Builds the starting session, fills in transport values that are still unset, and finds and edits
 * tracks. A new session still has tempo 0 and an empty status, because apply_transport_defaults is
 * a separate step that the caller must take.
 */
#include "core/session/session_state.hpp"

namespace kv::core {

EngineState initial_engine_state() {
    EngineState s;
    // Values are set by position, and a shorter list would compile and leave the tail at zero.
    s.synth_params.values = {0.8f,  0.0f,  0.0f, 0.0f, 0.0f, 6000.0f, 1.0f,
                             0.01f, 0.15f, 0.7f, 0.3f, 4.0f, 0.0f};
    s.synth_params.word = 1;
    s.synth_params.byte = 0;
    s.kick_params.values = {200.0f, 50.0f, 0.06f, 2.0f, 0.002f, 0.4f, 0.0f, 0.1f, 0.7f, 0.5f,
                            0.008f, 0.3f,  0.1f,  1.0f, 0.0f,   0.0f, 0.5f, 0.8f, 0.5f, 0.0f};
    s.kick_params.word = 0;
    s.kick_params.byte = 1;
    s.master_fx_params = master_fx_params_at_startup();
    return s;
}

void apply_transport_defaults(EngineState& state) {
    TransportState& t = state.transport;
    // Values already set are kept, so a second call changes nothing.
    if (t.bpm <= 0.0) t.bpm = 120.0;
    if (t.time_signature_num == 0) t.time_signature_num = 4;
    if (t.time_signature_den == 0) t.time_signature_den = 4;
    if (t.loop_end_beats == 0.0) t.loop_end_beats = 8.0;
    if (t.status.empty()) t.status = "stopped";
}

std::shared_ptr<SessionState> new_session_state() {
    // The mutex makes SessionState impossible to copy or move, so it is built in place and filled
    // afterwards.
    auto session = std::make_shared<SessionState>();
    session->state = initial_engine_state();
    return session;
}

// The pointer leads into the tracks vector, so adding or removing tracks can invalidate it. With
// duplicate ids the first match wins.
Track* find_track(EngineState& state, std::string_view track_id) {
    for (auto& t : state.tracks) {
        if (t.id == track_id) return &t;
    }
    return nullptr;
}

const Track* find_track(const EngineState& state, std::string_view track_id) {
    for (const auto& t : state.tracks) {
        if (t.id == track_id) return &t;
    }
    return nullptr;
}

void set_track_extra(Track& track, std::string_view key, nlohmann::json value) {
    if (value.is_null()) {
        if (auto it = track.extra.find(std::string(key)); it != track.extra.end()) {
            track.extra.erase(it);
        }
        return;
    }
    track.extra.insert_or_assign(std::string(key), std::move(value));
}

}  // namespace kv::core
