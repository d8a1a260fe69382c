// The analysis-tap commands' server side beyond their arms: the phase
// analyser that the track effect commands bring in line, and the clean-up
// the last /ws client's departure runs.
#pragma once

#include <string>

#include "core/fxparams/fx_params.hpp"
#include "server/context/app_state.hpp"

namespace kv::server {

// Takes every viz, bass and harm tap out of the registry and sends their
// detach commands (a refused detach is counted and dropped: the registry
// no longer names the tap, and the strip keeps feeding nobody until the
// track's next mount replaces it). Any non-real-time thread; never waits.
// The subscriptions to EQ analysis are emptied first and each subscribed
// track's phase analyser is brought in line with its own effect settings.
void remove_client_taps(const AppState& app);

// After a stream rebuild (the new render context holds no tap, and the old
// context's taps are gone with it) and after each new mixer (a tap switched
// on before its track's strip reached the audio thread found no strip there
// and was dropped). Every viz, bass, harm and pedal-harm tap the registry
// names as on is mounted again: a fresh tap with the settings it had (a viz
// tap at the session's current rate) when its old one is gone, else the
// live one, and registered in its entry; taps switched off stay off, and a
// pedal tap whose pedal left the board is forgotten. Sent on the general
// channel behind the new mixer, so the strips are there. Takes the pedal
// index's lock, then the registry's, and sends under them, never waiting:
// an "off" records itself in the entry under the registry lock before its
// detach goes out, so it either finds the fresh tap (its detach follows the
// mount) or keeps this from mounting one. Any non-real-time thread.
void remount_client_taps(const AppState& app);

// After a track's pedal index changed to `index` (SET_GUITAR_BOARD): each
// tap on one of the track's harmonizer pedals whose pedal moved is detached
// at its old handle and attached at the new one, and one whose pedal is
// gone is detached and forgotten; all detaches go before the attaches, so
// pedals that trade places keep their taps. Takes the pedal index's lock,
// then the tap registry's; sends after both are released, never waiting.
void reanchor_pedal_taps(const AppState& app, const std::string& track_id);

// Whether a record's EQ asks for phase alignment (the phase analyser's
// corrections feed it).
[[nodiscard]] bool eq_phase_align_on(const core::FxParams& params) noexcept;

// Mounts or removes the track's phase analyser as its EQ's phase alignment
// (`phase_align_on`) and the EQ-analysis subscriptions want it; a new tap
// is built for `rate`. Takes the registry lock itself; the caller holds no
// lock. Never waits: a refused mount registers nothing and a refused detach
// keeps the entry, so the next edit or subscription tries again.
void bring_phase_analyzer(const AppState& app, const std::string& track_id, bool phase_align_on, float rate);

}  // namespace kv::server
