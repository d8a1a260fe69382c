// The single EngineState of the engine process behind its mutex, and the
// session that start-up creates.
//
// Every holder (dispatcher, client sessions, event pump, jobs, the MIDI input
// callback, the audio device thread while it builds streams) locks `mutex`,
// reads or changes `state`, and unlocks; there is no finer-grained access.
// Lock order: the session lock before the device status slot's lock. The
// real-time render callback never takes this lock.
#pragma once

#include <memory>
#include <mutex>
#include <string_view>

#include "core/session/records.hpp"

namespace kv::core {

struct SessionState {
    std::mutex mutex;
    EngineState state;  // guarded by mutex
};

// The session as start-up creates it: empty transport and lists, every
// optional member absent, the instrument blocks at their starting values and
// the master chain's effects switched off. Any thread; allocates.
[[nodiscard]] EngineState initial_engine_state();

// The transport values a session plays with where it holds none yet: a
// tempo not above 0 becomes 120 bpm, a time signature part of 0 becomes 4,
// a loop end of exactly 0 becomes beat 8 and an empty status "stopped".
// The engine's session gets them at start-up and again whenever a stream is
// built (a loaded session may hold zeros): until then commands that convert
// beats and seconds would use the 1 bpm floor while the audio thread plays
// at 120. Caller holds the session lock.
void apply_transport_defaults(EngineState& state);

// A shared session holding initial_engine_state().
[[nodiscard]] std::shared_ptr<SessionState> new_session_state();

// The track with this id (linear search of `tracks`), or nullptr. Caller
// holds the session lock.
[[nodiscard]] Track* find_track(EngineState& state, std::string_view track_id);
[[nodiscard]] const Track* find_track(const EngineState& state, std::string_view track_id);

// Sets a free-keyed track property; a null value removes the key.
void set_track_extra(Track& track, std::string_view key, nlohmann::json value);

}  // namespace kv::core
