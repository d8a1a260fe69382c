// The mixer's worker pools, chosen once when the audio thread starts: the
// resident real-time pool (physical cores minus two workers, at least two),
// or, when KV_MIX_POOL names "tbb", a oneTBB data-parallel pool with the
// same number of threads. Fewer than two workers: every level is serial.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "audio/engine/processor_topology.hpp"
#include "audio/mixer/rt_worker_pool.hpp"

namespace kv::audio {

// The word in KV_MIX_POOL (any case) that selects the data-parallel pool.
inline constexpr const char* kDataParallelSelector = "tbb";

// A oneTBB arena of `threads` threads named "kv-mix-<i>", each with the
// real-time set-up of the resident workers.
class DataParallelPool {
 public:
  explicit DataParallelPool(std::size_t threads);
  ~DataParallelPool();
  DataParallelPool(const DataParallelPool&) = delete;
  DataParallelPool& operator=(const DataParallelPool&) = delete;

  [[nodiscard]] std::size_t thread_count() const noexcept { return threads_; }
  // Runs job(context, i) for every i below n, split recursively over the
  // arena; the caller waits until all are done. Whether the arena allocates
  // while it runs is oneTBB's business: this pool is the opt-in
  // alternative, the resident pool is the allocation-free default.
  void run(RtJobFunction job, void* context, std::uint64_t n) noexcept;

 private:
  struct Impl;
  std::size_t threads_ = 0;
  std::unique_ptr<Impl> impl_;
};

struct MixerPools {
  std::unique_ptr<RtWorkerPool> resident;
  std::unique_ptr<DataParallelPool> data_parallel;

  // A pool a wide level can be dispatched to.
  [[nodiscard]] bool usable() const noexcept {
    return (resident && resident->worker_count() >= 1) || (data_parallel && data_parallel->thread_count() >= 2);
  }
};

enum class MixPoolKind : std::uint8_t { Serial, Resident, DataParallel };

struct MixPoolPlan {
  MixPoolKind kind = MixPoolKind::Serial;
  std::size_t workers = 0;
  std::vector<std::string> log_lines;  // information lines, in order
};

// The choice for a machine and the value of KV_MIX_POOL (nullptr: unset).
[[nodiscard]] MixPoolPlan plan_mixer_pools(const ProcessorTopology& machine, const char* kv_mix_pool);

// Starts the planned pool. Off the audio thread; allocates, starts threads.
[[nodiscard]] std::shared_ptr<MixerPools> start_mixer_pools(const MixPoolPlan& plan);

}  // namespace kv::audio
