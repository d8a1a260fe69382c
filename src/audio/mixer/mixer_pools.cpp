/*
 * Decides from the core count and KV_MIX_POOL which pool the mixer gets, then builds it. The
 * decision only fills a plan with a kind, a worker count and log lines; threads come into play
 * when the plan is passed to the start function. The data-parallel pool wraps a oneTBB arena whose
 * observer prepares worker threads as they enter, and its run call blocks the caller until the
 * whole index range is done.
 */
#include "audio/mixer/mixer_pools.hpp"

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_scheduler_observer.h>

#include <atomic>
#include <cctype>
#include <fmt/format.h>
#include <string_view>

#include "platform/thread.hpp"

namespace kv::audio {

namespace {

bool equals_ignoring_case(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // The cast matters because std::tolower is undefined for negative char values, which bytes
    // above 127 can be.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// Names the arena's threads and gives them the workers' real-time set-up
// the first time each enters.
class MixThreadObserver final : public tbb::task_scheduler_observer {
 public:
  explicit MixThreadObserver(tbb::task_arena& arena) : tbb::task_scheduler_observer(arena) { observe(true); }
  ~MixThreadObserver() override { observe(false); }
  void on_scheduler_entry(bool is_worker) override {
    // The flag belongs to the thread, not to the observer, so a worker that enters again, or
    // enters another arena of this kind, keeps its first name and priority. The calling thread is
    // not a worker and is left as it is.
    thread_local bool prepared = false;
    if (!is_worker || prepared) return;
    prepared = true;
    platform::set_current_thread_name("kv-mix-" + std::to_string(next_.fetch_add(1)));
    (void)platform::raise_realtime_priority(platform::RtRank::Worker);
    platform::enable_flush_to_zero();
  }

 private:
  std::atomic<std::size_t> next_{0};
};

}  // namespace

struct DataParallelPool::Impl {
  explicit Impl(std::size_t threads) : arena(static_cast<int>(threads), 1), observer(arena) {}
  // Must stay declared before the observer, which attaches to it on construction and has to detach
  // before the arena is destroyed.
  tbb::task_arena arena;
  MixThreadObserver observer;
};

DataParallelPool::DataParallelPool(std::size_t threads)
    : threads_(threads), impl_(std::make_unique<Impl>(threads)) {
  // An arena is otherwise set up lazily, which would put that cost into the first run.
  impl_->arena.initialize();
}

DataParallelPool::~DataParallelPool() = default;

void DataParallelPool::run(RtJobFunction job, void* context, std::uint64_t n) noexcept {
  impl_->arena.execute([&] {
    tbb::parallel_for(tbb::blocked_range<std::uint64_t>(0, n, 1), [&](const tbb::blocked_range<std::uint64_t>& r) {
      for (std::uint64_t i = r.begin(); i != r.end(); ++i) {
        // Every item: a plug-in in the last one may have reset the FPU mode.
        platform::enable_flush_to_zero();
        job(context, i);
      }
    });
  });
}

MixPoolPlan plan_mixer_pools(const ProcessorTopology& machine, const char* kv_mix_pool) {
  MixPoolPlan plan;
  // The test keeps the unsigned subtraction from wrapping on 0 or 1 cores. With 4 cores the result
  // is 2 and a pool is planned; with 3 it is 1, and the plan stays Serial with 0 workers.
  const std::size_t workers = machine.physical_cores >= 2 ? machine.physical_cores - 2 : 0;
  if (kv_mix_pool != nullptr && equals_ignoring_case(kv_mix_pool, kDataParallelSelector)) {
    if (workers >= 2) {
      plan.kind = MixPoolKind::DataParallel;
      plan.workers = workers;
      plan.log_lines.push_back(fmt::format("Mixer pool: oneTBB data-parallel pool with {} thread(s) ({} physical cores)",
                                           workers, machine.physical_cores));
    } else {
      plan.log_lines.push_back(fmt::format("Mixer pool: oneTBB data-parallel pool single-threaded ({} physical core(s))",
                                           machine.physical_cores));
    }
    plan.log_lines.push_back("Mixer pool: oneTBB data-parallel pool selected by KV_MIX_POOL");
    return plan;
  }
  if (workers >= 2) {
    plan.kind = MixPoolKind::Resident;
    plan.workers = workers;
    plan.log_lines.push_back(fmt::format("Mixer pool: {} resident RT worker(s) ({} physical cores, {} logical)", workers,
                                         machine.physical_cores, machine.logical_processors));
  } else {
    plan.log_lines.push_back(fmt::format("Mixer pool: single-threaded ({} physical core(s), {} logical)",
                                         machine.physical_cores, machine.logical_processors));
  }
  return plan;
}

// A Serial plan leaves both pointers empty, so usable() is false.
std::shared_ptr<MixerPools> start_mixer_pools(const MixPoolPlan& plan) {
  auto pools = std::make_shared<MixerPools>();
  if (plan.kind == MixPoolKind::Resident) pools->resident = std::make_unique<RtWorkerPool>(plan.workers);
  if (plan.kind == MixPoolKind::DataParallel) pools->data_parallel = std::make_unique<DataParallelPool>(plan.workers);
  return pools;
}

}  // namespace kv::audio
