// The synth engine's flat parameter space: 1431 values in 0..1 addressed by
// index, with fixed step, smoothing and default tables, the live write with
// its pending list, and the per-block smoothing.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace kv::synth {

inline constexpr std::size_t kHyperParamCount = 1431;
inline constexpr std::size_t kHyperPendingMax = 64;
inline constexpr std::size_t kOscBlock = 121;  // parameters per oscillator slot
inline constexpr std::size_t kOscSlots = 6;

struct HyperParams {
  std::array<std::uint16_t, kHyperPendingMax> pending{};
  std::uint64_t pending_count = 0;
  std::array<float, kHyperParamCount> values{};
  std::array<float, kHyperParamCount> targets{};
};

// 0: continuous; n >= 2: stepped with n choices.
[[nodiscard]] std::uint16_t hyper_param_steps(std::size_t index) noexcept;
[[nodiscard]] bool hyper_param_smoothed(std::size_t index) noexcept;
[[nodiscard]] float hyper_param_default(std::size_t index) noexcept;
[[nodiscard]] bool is_structural_hyper_param(std::uint64_t index) noexcept;

// min(round(clamp(x, 0, 1)·(n − 1)), n − 1); 0 when n < 2.
[[nodiscard]] std::uint32_t read_stepped(float x, std::uint32_t n) noexcept;
// The stepped reading of parameter `index` with its own step count.
[[nodiscard]] std::uint32_t stepped_param(const HyperParams& p, std::size_t index) noexcept;

// Values and targets at the default table, nothing pending.
void reset_hyper_params(HyperParams& p) noexcept;
// A document's finite entries, clamped, over the defaults (entries past the
// space are ignored). Off the audio thread.
void load_hyper_document(HyperParams& p, std::span<const float> document) noexcept;

// The live write: ignores indices past the space, structural indices and
// non-finite values; a smoothed index moves through the pending list (64
// at most, then at once). Audio thread.
void write_hyper_param_rt(HyperParams& p, std::size_t index, float value) noexcept;

// Once per block: each pending index covers frames / (0.012·sr) of its
// remaining distance (at most all of it) and leaves the list within 1e-4.
void smooth_hyper_params_rt(HyperParams& p, std::uint64_t frames, float sample_rate) noexcept;
// Every pending index at its target at once, the list emptied.
void settle_hyper_params_rt(HyperParams& p) noexcept;

}  // namespace kv::synth
