#include "audio/engine/load_accounting.hpp"

#include <cmath>

#include "core/observer/observer_state.hpp"

namespace kv::audio {

void account_callback_load_rt(LoadAccounting& state, core::ObserverState& observer,
                           double elapsed_secs, std::uint64_t block_frames,
                           float sample_rate) noexcept {
  const double elapsed = elapsed_secs > 0.0 ? elapsed_secs : 0.0;
  const double block_secs = static_cast<double>(block_frames) / static_cast<double>(sample_rate);
  if (!(block_secs > 0.0)) return;

  constexpr double kMaxLoad = 4294967295.0;
  double ratio = elapsed / block_secs * 1000000.0;
  if (ratio > kMaxLoad) ratio = kMaxLoad;
  const std::int64_t sample = std::isnan(ratio) ? 0 : static_cast<std::int64_t>(ratio);

  const std::int64_t old_load = observer.callback_load.load(std::memory_order_relaxed);
  std::int64_t load = old_load == 0 ? sample : old_load + (sample - old_load) / 16;
  if (load < 0) load = 0;
  if (load > static_cast<std::int64_t>(kMaxLoad)) load = static_cast<std::int64_t>(kMaxLoad);
  observer.callback_load.store(static_cast<std::uint32_t>(load), std::memory_order_relaxed);

  if (state.deadline_grace_blocks != 0) {
    --state.deadline_grace_blocks;
    state.deadline_debt_secs = 0.0;
    return;
  }
  double debt = state.deadline_debt_secs + elapsed - block_secs;
  if (!(debt > 0.0)) debt = 0.0;
  // The tiny tolerance keeps a callback of exactly k periods from losing a
  // miss to rounding in (elapsed - block_secs) / block_secs.
  const double whole = std::floor(debt / block_secs + 1e-9);
  auto misses = whole >= 1.0 ? static_cast<std::uint64_t>(whole) : std::uint64_t{0};
  if (misses != 0) {
    debt -= static_cast<double>(misses) * block_secs;
    if (debt < 0.0) debt = 0.0;
  } else if (elapsed > block_secs) {
    // A callback that ran past its own period delivered its block late, and
    // the listener heard it even when the lateness adds up to less than a
    // whole period; its debt stays, so the whole periods it makes with the
    // next late ones are not counted a second time for it.
    misses = 1;
  }
  if (misses != 0) observer.xruns.fetch_add(misses, std::memory_order_relaxed);
  state.deadline_debt_secs = debt;
}

}  // namespace kv::audio
