// Pure lookups over the session records for the schedule jobs, the live
// MIDI routing and the dispatcher's parameter push: instrument bypass and
// freeze, per-track microtuning, mounted instruments, the audio clips the
// warp job prepares, and the change test of pushed parameters.
//
// Threads: the caller holds the session lock or owns the records; nothing
// here locks or sends.
#pragma once

#include <array>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "audio/instruments/synth_patch.hpp"
#include "core/instruments/midi_modifiers.hpp"
#include "core/session/records.hpp"

namespace kv::server {

// The render id of a frozen (or stale-frozen) instrument render.
[[nodiscard]] std::optional<std::string> frozen_render_id(const core::Track& track);

// The track's instrument is bypassed or replaced by a frozen render.
[[nodiscard]] bool instrument_bypassed_or_frozen(const core::Track& track);

using TuningCents = core::TuningTable;

// The cent offsets of the 12 pitch classes when the track's tuning applies
// and retunes something.
[[nodiscard]] std::optional<TuningCents> track_tuning_cents(const core::Track& track);

// The track hosts a plug-in instrument.
[[nodiscard]] bool track_has_mounted_instrument(const core::Track& track);

// The built-in synth patch a track's notes carry: its named voice with its
// overrides. None for an unknown or empty id, a "midi" track, a track with a
// plug-in instrument or one without a voice name.
[[nodiscard]] std::optional<audio::SynthPatch> track_synth_patch(const core::EngineState& state,
                                                                 std::string_view track_id);

// What the warp job needs of one audio clip.
struct WarpClipSource {
    std::string id;
    std::string track_id;
    std::string asset_hash;
    std::optional<std::vector<core::WarpMarker>> warp_markers;
    std::optional<std::string> source_asset_hash;
    std::optional<std::string> warp_mode;
    double start_beats = 0.0;
    double length_beats = 0.0;
    double fade_in = 0.0;
    double fade_out = 0.0;
    double gain = 0.0;
    double source_offset_sec = 0.0;
    double original_bpm = 0.0;
    double original_length_secs = 0.0;
    double semitones = 0.0;
    float fade_in_bend = 0.0F;
    float fade_out_bend = 0.0F;
    bool warp_realtime = false;
};

// The next unmuted "audio" clip with an asset hash at or after `at`; `at`
// is left after it (or at the end).
[[nodiscard]] std::optional<WarpClipSource> next_warp_clip(std::span<const core::Clip> clips, std::size_t& at);

// Stores `value` under `key` unless it is within 1e-4 of the stored one.
// True when stored.
bool store_param_if_changed(std::map<std::string, double, std::less<>>& sent, std::string_view key, double value);

}  // namespace kv::server
