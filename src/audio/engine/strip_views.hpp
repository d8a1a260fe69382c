// The render context's strips as the clip players, the transport events and
// the kick see them: input pairs by row, rows by track id (the master strip
// for a track without one), and the event destinations.
#pragma once

#include "audio/mixer/clips/strip_access.hpp"
#include "audio/mixer/events/transport_events.hpp"

namespace kv::audio {

struct RenderContext;
struct SynthInstrument;

// Views over the installed topology (empty without one). Audio thread.
[[nodiscard]] StripInputs strip_inputs_of(const RenderContext& ctx) noexcept;
[[nodiscard]] StripResolver strip_resolver_of(const RenderContext& ctx) noexcept;
// The master strip's row, where output without a strip of its own goes.
[[nodiscard]] std::size_t fallback_row_of(const RenderContext& ctx) noexcept;

// Where scheduled events go. Audio thread.
[[nodiscard]] EventTargets event_targets_of(RenderContext& ctx) noexcept;

// The voice a built-in synth note-on returned (kSynthVoices or more: none),
// as the record of started notes keeps it.
[[nodiscard]] SynthVoiceRef synth_voice_ref(const SynthInstrument& synth, std::size_t index) noexcept;

}  // namespace kv::audio
