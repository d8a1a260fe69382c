// ProLimiter: the limiter an effect chain runs after all its kinds. A stereo
// look-ahead peak limiter with inter-sample peak estimation, a soft knee,
// program-dependent release, transient-weighted stereo linking, optional DC
// blocker and saturation in front, a hard clip at the ceiling and a
// gain-reduction meter.
//
// new_pro_limiter allocates (off the audio thread); the setter and the sample
// step are real-time safe and run on the thread that renders the chain.
#pragma once

#include <cstdint>
#include <vector>

namespace kv::dsp {

inline constexpr std::size_t kLimiterRing = 4096;

// Sliding maximum over the last W values (a monotonic queue).
struct WindowMax {
  std::vector<float> values;
  std::vector<std::int64_t> index;
  std::size_t head = 0, tail = 0, count = 0;
  std::int64_t counter = 0;
  std::size_t length = 0;  // W, 0..4096
};

struct LimiterChannel {
  std::vector<float> delay;
  std::size_t write = 0;
  std::size_t length = 0;  // look-ahead samples
  WindowMax window;
  double dc_in = 0.0, dc_out = 0.0, dc_coef = 0.0;
  double hist[3] = {0.0, 0.0, 0.0};
  double gain = 1.0;
  std::int64_t hold = 0;
  double peak = 0.0, ms = 0.0, fast_ms = 0.0, slow_ms = 0.0, over_count = 0.0;
};

struct LimiterParams {
  double input_gain = 0.0;  // dB
  double threshold = -1.0;  // dB
  double ceiling = -0.3;    // dB
  double release = 100.0;   // ms
  double lookahead = 3.0;   // ms
  double knee = 1.0;        // dB
  double character_amount = 0.0;
  double transient_link = 1.0;
  double release_link = 0.5;
  double auto_gain = 0.0;  // dB
  std::uint8_t release_mode = 2;
  std::uint8_t character = 0;
  std::uint8_t style = 0;
  std::uint8_t on = 0;
  std::uint8_t dc_removal = 1;
  std::uint8_t delta = 0;
  bool operator==(const LimiterParams&) const = default;
};

struct ProLimiter {
  LimiterChannel left;
  LimiterChannel right;
  LimiterParams params;
  double sample_rate = 48000.0;
  std::uint64_t lookahead_samples = 0;
  double max_gr = 0.0;
  double input_gain = 1.0, threshold = 1.0, ceiling = 1.0, output_gain = 1.0;
  double crest_fast = 0.0, crest_slow = 0.0, ms_step = 0.0;
};

struct LimiterStereo {
  double left = 0.0;
  double right = 0.0;
};

[[nodiscard]] ProLimiter new_pro_limiter(double sample_rate);
// Stores the settings when they differ from the last ones; a changed
// look-ahead empties the delay lines and windows. Non-finite values are the
// caller's to range.
void set_limiter_params(ProLimiter& lim, const LimiterParams& p) noexcept;
// Passes the input unchanged while `on` is clear.
[[nodiscard]] LimiterStereo process_limiter_sample(ProLimiter& lim, double left, double right) noexcept;
[[nodiscard]] float window_max_push(WindowMax& w, float x) noexcept;
[[nodiscard]] double limiter_release_step(const ProLimiter& lim, LimiterChannel& c, double target,
                                          double transientness) noexcept;
// Back to rest, settings kept: look-ahead lines and windows emptied, gain
// and envelopes as built, meter cleared. Allocates nothing.
void reset_pro_limiter(ProLimiter& lim) noexcept;
// The largest reduction in dB since the last read, then cleared.
[[nodiscard]] double take_limiter_meter(ProLimiter& lim) noexcept;

}  // namespace kv::dsp
