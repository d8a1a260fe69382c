// Callback load and deadline accounting: the last step of every output
// block measures how long the callback took against the block's real-time
// length, publishes a smoothed load figure and counts deadline misses
// ("xruns"): one for every whole block period of accumulated lateness, and
// at least one for a callback that ran past its own period.
#pragma once

#include <cstdint>

namespace kv::core {
struct ObserverState;
}

namespace kv::audio {

inline constexpr std::uint32_t kDeadlineGraceBlocks = 64;

// Per-stream state, reset whenever the streams are built.
struct LoadAccounting {
  double deadline_debt_secs = 0.0;
  std::uint32_t deadline_grace_blocks = kDeadlineGraceBlocks;
};

// Accounts one callback that took `elapsed_secs` to render `block_frames`
// frames at `sample_rate`. Updates `callback_load` and `xruns` of the
// observer. Audio thread; no allocation, no lock.
void account_callback_load_rt(LoadAccounting& state, core::ObserverState& observer,
                           double elapsed_secs, std::uint64_t block_frames,
                           float sample_rate) noexcept;

}  // namespace kv::audio
