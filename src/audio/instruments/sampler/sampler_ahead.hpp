// A sampler voice's window (SamplerAhead): its reads, loop crossfades,
// position steps and filter for a run of frames, computed ahead of the
// frames that apply its envelopes. A voice at a time its reads and steps
// (independent frames), then its filter; four alike voices' filters run in
// the lanes of one vector, the recursion of each lane beside the others.
// Every value is what the frame-by-frame render gave, to the bit.
//
// Audio thread; nothing here allocates, locks or frees.
#pragma once

#include <cstddef>
#include <cstdint>

#include "audio/instruments/sampler_instrument.hpp"

namespace kv::audio {

// What a window read with `table` holds (SamplerAhead::read).
[[nodiscard]] inline std::uint8_t sampler_window_read(const float* table) noexcept { return table == nullptr ? 1 : 2; }

// The windows of the first `count` voices, from frame 0 of the window to
// its end, read with `table` (nullptr: the cubic).
void fill_sampler_windows_rt(SamplerVoice* voices, std::size_t count, const float* table) noexcept;

// A voice whose window does not hold what frame `at` reads with `table`:
// one that started within the window gets its window from `at`; one whose
// window was read before the sinc table was ready gets it again from its
// first frame, its reads before `at` as they were and from `at` with
// `table`.
void refresh_sampler_window_rt(SamplerVoice& voice, std::size_t at, const float* table) noexcept;

}  // namespace kv::audio
