// Playing a sampler instrument on the audio thread: note-on with velocity
// layers, crossfades, round robin and choke groups; note-off; and one
// output frame of all voices (modulation every 128 frames, envelopes,
// filter, drive, pan and loops every frame) into the instrument's strip.
//
// Audio thread; none of these allocate, lock or free. A sample reference a
// voice gives up may be the last one (its patch may already be retired), so
// it goes to `SampleRetirer` instead of being dropped here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "audio/engine/owned.hpp"
#include "audio/instruments/sampler_instrument.hpp"
#include "audio/mixer/clips/strip_access.hpp"

namespace kv::audio {

// Where voices hand the sample references they let go of. Without a
// callback the reference is dropped in place (tests without a collector).
struct SampleRetirer {
  void* owner = nullptr;
  void (*retire)(void* owner, SharedDecodedAudio&& sample) noexcept = nullptr;
};

// A drum hit's settings for the sampler: gain (below 0 counts as 0) and a
// gate in frames (kSamplerNoGate: none).
struct SamplerHitOverride {
  float gain = 1.0F;
  std::uint32_t gate_frames = kSamplerNoGate;
};

// Starts the note: velocity 0 plays as 1, above 127 as 127.
void sampler_note_on_rt(SamplerInstrument& instrument, std::uint8_t note, std::uint8_t velocity, float sample_rate,
                        const SamplerHitOverride* hit, const SampleRetirer& retirer) noexcept;

// Releases every sounding voice on `note` that is not yet released.
void sampler_note_off_rt(SamplerInstrument& instrument, std::uint8_t note) noexcept;

// Every sounding voice released (transport stop, seek, loop wrap).
void sampler_release_all_rt(SamplerInstrument& instrument) noexcept;

// The instrument back to rest, as a mount builds it: every voice idle (its
// sample reference handed to `retirer`), the round-robin counters and the
// modulation clock restarted. Its patch and strip stay.
void sampler_rest_rt(SamplerInstrument& instrument, const SampleRetirer& retirer) noexcept;

// The first instrument of `track_id` (exact bytes) takes the note: on
// starts it, off releases it. False when the track has none.
bool sampler_note_event_rt(std::span<Owned<SamplerInstrument>> instruments, std::string_view track_id,
                           std::uint8_t note, std::uint8_t velocity, bool on, float sample_rate,
                           const SampleRetirer& retirer) noexcept;

// One frame of all voices, added to the strip at `strip_index` at `frame`.
// An instrument without a strip (-1) is silent and its voices wait.
void render_sampler_rt(SamplerInstrument& instrument, const StripInputs& strips, std::size_t frame,
                       float sample_rate, const SampleRetirer& retirer) noexcept;

// What `frames` calls of render_sampler_rt do to an instrument with no
// sounding voice: its control countdown moves on, nothing else changes.
void advance_silent_sampler_rt(SamplerInstrument& instrument, std::uint64_t frames) noexcept;

}  // namespace kv::audio
