// One step of a first-order DC blocker, y = x - x[n-1] + pole * y[n-1]: the
// granular oscillator's two stages per channel and the string model's
// feedback lines run the same step on their own state.
#pragma once

namespace kv::synth::detail {

[[gnu::always_inline]] inline float dc_block_step(float& last_in, float& last_out, float x, float pole) noexcept {
  const float y = x - last_in + pole * last_out;
  last_in = x;
  last_out = y;
  return y;
}

}  // namespace kv::synth::detail
