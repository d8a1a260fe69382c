// What the plug-in host benchmarks share: a steady test signal and the
// per-call latency counters they report beside Google Benchmark's mean.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace kv::bench {

inline std::vector<float> plugin_signal(std::uint32_t n, float scale) {
  std::vector<float> v(n);
  for (std::uint32_t i = 0; i < n; ++i) v[i] = scale * std::sin(0.01F * static_cast<float>(i));
  return v;
}

// p50 and p99 of the calls timed in `us` (microseconds); sorts `us`.
inline void per_call_counters(benchmark::State& state, std::vector<double>& us) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

}  // namespace kv::bench
