#include "audio/mixer/rt_worker_pool.hpp"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <iostream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "../support/offline_mixer.hpp"
#include "../../support/processor_masks.hpp"
#include "audio/mixer/mixer_pools.hpp"
#include "audio/mixer/mixing_stage.hpp"
#include "platform/thread.hpp"

namespace kv::audio {
namespace {

using testing::make_track;
using testing::OfflineMixer;

TEST(RtWorkerPool, EveryItemRunsExactlyOnceAcrossManyJobs) {
  RtWorkerPool pool(3);
  std::vector<std::atomic<int>> hits(1000);
  std::uint64_t dispatches = 0;
  for (int job = 0; job < 200; ++job) {
    const std::uint64_t n = 1 + static_cast<std::uint64_t>(job) * 5 % 1000;
    auto fn = [&](std::uint64_t i) { hits[i].fetch_add(1); };
    rt_pool_parallel_for(&pool, dispatches, n, fn);
    for (std::uint64_t i = 0; i < 1000; ++i) {
      ASSERT_EQ(hits[i].exchange(0), i < n ? 1 : 0) << "job " << job << " item " << i;
    }
  }
  EXPECT_EQ(dispatches, 200U);
}

// Each thread starts on a run of its own; a run whose first item its owner
// holds must still be finished by the others. The item that waits here is
// each run's first in turn (and the last item): it returns only once every
// other item ran, which the others can do only by taking the rest of its
// run. Three workers on any machine; the wait sleeps, so they all get on.
TEST(RtWorkerPool, TheRestOfARunIsTakenWhileItsFirstItemIsHeld) {
  RtWorkerPool pool(3, 4U);
  ASSERT_EQ(pool.worker_count(), 3U);
  // Every worker taking items first: one that starts while a job is open
  // leaves that job to the others, and a held item on the calling thread
  // needs the workers for the rest.
  {
    const std::thread::id caller = std::this_thread::get_id();
    std::atomic<std::size_t> workers_seen{0};
    std::uint64_t dispatches = 0;
    auto note_worker = [&](std::uint64_t) {
      static thread_local bool noted = false;  // worker threads are new to this test
      if (std::this_thread::get_id() != caller && !noted) {
        noted = true;
        workers_seen.fetch_add(1);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (workers_seen.load() < pool.worker_count() && std::chrono::steady_clock::now() < limit) {
      rt_pool_parallel_for(&pool, dispatches, 16, note_worker);
    }
    ASSERT_EQ(workers_seen.load(), pool.worker_count()) << "workers not all taking items after 60 s";
  }
  constexpr std::uint64_t n = 37;
  const std::uint64_t runs = pool.worker_count() + 1;
  std::vector<std::uint64_t> held_items;
  for (std::uint64_t p = 0; p < runs; ++p) held_items.push_back(n * p / runs);
  held_items.push_back(n - 1);
  for (const std::uint64_t held : held_items) {
    std::vector<std::atomic<int>> hits(n);
    std::atomic<std::uint64_t> others_done{0};
    std::atomic<bool> gave_up{false};
    std::uint64_t dispatches = 0;
    auto fn = [&](std::uint64_t i) {
      hits[i].fetch_add(1);
      if (i != held) {
        others_done.fetch_add(1);
        return;
      }
      const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (others_done.load() < n - 1) {
        if (std::chrono::steady_clock::now() > limit) {
          gave_up = true;
          return;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    };
    rt_pool_parallel_for(&pool, dispatches, n, fn);
    EXPECT_FALSE(gave_up.load()) << "item " << held << " waited 60 s for the others";
    EXPECT_EQ(others_done.load(), n - 1) << "held item " << held;
    for (std::uint64_t i = 0; i < n; ++i) ASSERT_EQ(hits[i].load(), 1) << "held item " << held << ", item " << i;
  }
}

// A waiter sleeps on the futex once its spin is over and wakes for the
// last flag it waits for, seeing what was written before it was raised;
// flags it does not wait for leave it asleep.
TEST(RtBaton, ASleepingWaiterWakesForItsLastFlagAndSeesWhatCameBefore) {
  RtBaton baton;
  int written = 0;
  std::atomic<int> seen{-1};
  std::thread waiter([&] {
    rt_baton_wait_rt(baton, 0b101U);
    seen.store(written);
  });
  rt_baton_raise_rt(baton, 0b001U);
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (baton.sleepers.load() == 0 && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
  ASSERT_EQ(baton.sleepers.load(), 1U) << "the waiter never went to sleep";
  rt_baton_raise_rt(baton, 0b010U);
  written = 42;
  rt_baton_raise_rt(baton, 0b100U);
  waiter.join();
  EXPECT_EQ(seen.load(), 42);
  EXPECT_EQ(baton.sleepers.load(), 0U);
}

// Workers under a time-shared publisher are time-shared, so the pool does
// not count them real-time; under a real-time publisher (where permitted)
// they follow it into a real-time class and the pool says so once each has
// taken a job.
TEST(RtWorkerPool, SaysWhetherEveryWorkerRunsRealTime) {
  for (const bool realtime_feeder : {false, true}) {
    bool permitted = true;
    bool counted = false;
    std::thread feeder([&] {
      if (realtime_feeder &&
          platform::raise_realtime_priority(platform::RtRank::Output) == platform::RtOutcome::Refused) {
        permitted = false;
        return;
      }
      RtWorkerPool pool(2, 4U);
      std::uint64_t dispatches = 0;
      std::atomic<int> sum{0};
      auto fn = [&](std::uint64_t) { sum.fetch_add(1); };
      const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      pool.hold_warm_rt();
      do {
        rt_pool_parallel_for(&pool, dispatches, 64, fn);
        counted = pool.workers_realtime();
        if (counted != realtime_feeder) std::this_thread::yield();
      } while (counted != realtime_feeder && std::chrono::steady_clock::now() < limit);
      pool.release_warm_rt();
      // A time-shared publisher's pool never counts its workers real-time.
      for (int k = 0; k < 20 && !realtime_feeder; ++k) {
        rt_pool_parallel_for(&pool, dispatches, 64, fn);
        counted = counted || pool.workers_realtime();
      }
    });
    feeder.join();
    if (!permitted) {
      std::cout << "real-time scheduling not permitted here: real-time publisher case not run\n";
      continue;
    }
    EXPECT_EQ(counted, realtime_feeder) << (realtime_feeder ? "real-time" : "time-shared") << " publisher";
  }
}

TEST(RtWorkerPool, EmptyJobOnlyCountsTheDispatch) {
  RtWorkerPool pool(2);
  std::uint64_t dispatches = 0;
  int calls = 0;
  auto fn = [&](std::uint64_t) { ++calls; };
  rt_pool_parallel_for(&pool, dispatches, 0, fn);
  EXPECT_EQ(dispatches, 1U);
  EXPECT_EQ(calls, 0);
}

TEST(MixerPools, WorkerCountComesFromPhysicalCoresMinusTwo) {
  struct Case {
    std::uint64_t physical, logical;
    const char* env;
    MixPoolKind kind;
    std::size_t workers;
    const char* first_line;
  };
  const Case cases[] = {
      {4, 8, nullptr, MixPoolKind::Resident, 2, "Mixer pool: 2 resident RT worker(s) (4 physical cores, 8 logical)"},
      {3, 3, nullptr, MixPoolKind::Serial, 0, "Mixer pool: single-threaded (3 physical core(s), 3 logical)"},
      {6, 12, "TBB", MixPoolKind::DataParallel, 4,
       "Mixer pool: oneTBB data-parallel pool with 4 thread(s) (6 physical cores)"},
      {2, 4, "tbb", MixPoolKind::Serial, 0, "Mixer pool: oneTBB data-parallel pool single-threaded (2 physical core(s))"},
      {4, 8, "resident", MixPoolKind::Resident, 2,
       "Mixer pool: 2 resident RT worker(s) (4 physical cores, 8 logical)"},
  };
  for (const Case& c : cases) {
    const MixPoolPlan plan = plan_mixer_pools(ProcessorTopology{c.logical, c.physical, 0}, c.env);
    EXPECT_EQ(plan.kind, c.kind) << c.first_line;
    EXPECT_EQ(plan.workers, c.workers) << c.first_line;
    ASSERT_FALSE(plan.log_lines.empty());
    EXPECT_EQ(plan.log_lines[0], c.first_line);
  }
  // Two logical processors per core halve the count of the processor's answer.
  const ProcessorTopology smt = topology_from(8, Leaf11{11, 2, 1U << 8});
  EXPECT_EQ(plan_mixer_pools(smt, nullptr).log_lines[0],
            "Mixer pool: 2 resident RT worker(s) (4 physical cores, 8 logical)");
}

std::vector<core::Track> wide_session(int tracks) {
  std::vector<core::Track> out;
  out.push_back(make_track("Rev", "return"));
  out.push_back(make_track("Grp", "bus"));
  for (int i = 0; i < tracks; ++i) {
    core::Track t = make_track("T" + std::to_string(i), "audio", i % 2 == 0 ? std::optional<std::string>("Grp")
                                                                             : std::nullopt);
    t.pan = -1.0 + 2.0 * i / tracks;
    t.fader = 0.5 + 0.01 * i;
    t.native_sends.push_back({"Rev", 0.3, i % 3 == 0, 0.2, false});
    out.push_back(t);
  }
  return out;
}

testing::TrackSource per_track_sine(float rate) {
  return [rate](const std::string& id, std::uint64_t start, float* l, float* r, std::uint32_t n) {
    const double hz = 110.0 + 17.0 * static_cast<double>(std::hash<std::string>{}(id) % 40);
    for (std::uint32_t i = 0; i < n; ++i) {
      const double t = static_cast<double>(start + i) / rate;
      l[i] = 0.1F * static_cast<float>(std::sin(2.0 * 3.141592653589793 * hz * t));
      r[i] = 0.1F * static_cast<float>(std::cos(2.0 * 3.141592653589793 * hz * t));
    }
  };
}

TEST(RtWorkerPool, LeavesAProcessorForThePublisher) {
  struct Case {
    std::size_t asked;
    unsigned allowed;
    std::size_t started;
  };
  const Case cases[] = {{4, 1, 0}, {4, 2, 1}, {2, 2, 1}, {4, 4, 3}, {3, 4, 3}, {6, 8, 6}, {8, 8, 7}};
  for (const Case& c : cases) {
    RtWorkerPool pool(c.asked, c.allowed);
    EXPECT_EQ(pool.worker_count(), c.started) << c.asked << " on " << c.allowed;
    std::atomic<int> sum{0};
    std::uint64_t dispatches = 0;
    auto fn = [&](std::uint64_t i) { sum.fetch_add(static_cast<int>(i)); };
    rt_pool_parallel_for(&pool, dispatches, 100, fn);
    EXPECT_EQ(sum.load(), 4950);
  }
}

// Runs `body` in a child process and waits up to `limit` for it to end; a
// child still running then is killed. The child's exit code, or -1 when it
// was killed or did not exit normally.
int run_in_child(const std::function<int()>& body, std::chrono::seconds limit) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  if (pid < 0) return -2;
  const auto end = std::chrono::steady_clock::now() + limit;
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (std::chrono::steady_clock::now() >= end) {
      ::kill(pid, SIGKILL);
      (void)::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Pins the calling thread (and the threads it starts) to one processor it
// may use now.
bool pin_to_one_processor() {
  const auto masks = test::processor_masks();
  return masks && ::sched_setaffinity(0, sizeof masks->first, &masks->first) == 0;
}

// True when some "kv-mix-" thread of this process runs at a higher
// real-time level than `feeder`, or real-time under a time-shared feeder.
bool a_worker_outranks(platform::SchedulingState feeder) {
  const bool feeder_rt = feeder.policy == SCHED_FIFO || feeder.policy == SCHED_RR;
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) return false;
  bool outranks = false;
  while (dirent* entry = ::readdir(dir)) {
    const std::string tid = entry->d_name;
    if (tid == "." || tid == "..") continue;
    std::ifstream comm("/proc/self/task/" + tid + "/comm");
    std::string name;
    std::getline(comm, name);
    if (name.rfind("kv-mix-", 0) != 0) continue;
    const int id = std::stoi(tid);
    const int policy = ::sched_getscheduler(id);
    sched_param param{};
    (void)::sched_getparam(id, &param);
    const bool rt = policy == SCHED_FIFO || policy == SCHED_RR;
    if (rt && (!feeder_rt || param.sched_priority >= feeder.priority)) outranks = true;
  }
  ::closedir(dir);
  return outranks;
}

// The worst case for a spinning pool: three workers, held warm through
// every block, crowded onto the one processor the feeding thread runs on.
// The feeder, time-shared or real-time, still completes every block, the
// mix equals the serial one, and no worker ever ranks above the feeder.
TEST(RtWorkerPool, TheFeederCompletesBlocksWithEveryWorkerOnItsProcessor) {
  enum : int { kOk = 0, kNoPin = 10, kNoRealtime = 11, kWorkers = 12, kNoDispatch = 13, kDiffers = 14, kRank = 15 };
  for (const bool realtime_feeder : {false, true}) {
    const int code = run_in_child(
        [realtime_feeder] {
          if (!pin_to_one_processor()) return static_cast<int>(kNoPin);
          if (realtime_feeder &&
              platform::raise_realtime_priority(platform::RtRank::Output) == platform::RtOutcome::Refused) {
            return static_cast<int>(kNoRealtime);
          }
          constexpr float rate = 48000.0F;
          auto pools = std::make_shared<MixerPools>();
          // Sized as if four processors were allowed: more spinners than
          // the one processor there is.
          pools->resident = std::make_unique<RtWorkerPool>(3, 4U);
          if (pools->resident->worker_count() != 3) return static_cast<int>(kWorkers);
          OfflineMixer serial(wide_session(40), rate);
          OfflineMixer pooled(wide_session(40), rate, pools);
          const auto a = serial.render(128 * 24, {128}, per_track_sine(rate));
          const auto b = pooled.render(128 * 24, {128}, per_track_sine(rate));
          if (pooled.topology().parallel_dispatches == 0) return static_cast<int>(kNoDispatch);
          if (a.left != b.left || a.right != b.right) return static_cast<int>(kDiffers);
          if (a_worker_outranks(platform::current_thread_scheduling())) return static_cast<int>(kRank);
          return static_cast<int>(kOk);
        },
        std::chrono::seconds(120));
    if (code == kNoRealtime) {
      std::cout << "real-time scheduling not permitted here: real-time feeder case not run\n";
      continue;
    }
    EXPECT_EQ(code, kOk) << (realtime_feeder ? "real-time" : "time-shared")
                         << " feeder (-1: still running after 120 s, killed)";
  }
}

// Jobs published back to back, each with its own function and context,
// while workers wake late or are preempted anywhere (crowded onto one
// processor, or spread over every allowed one): a worker that saw an
// earlier job open and claims an item of the next one must run it with the
// next one's function and context, and no item may run twice or be lost.
struct TaggedJob {
  int tag = 0;
  std::vector<std::atomic<int>> hits = std::vector<std::atomic<int>>(16);
  std::atomic<int> wrong{0};
};

template <int Kind>
void tagged_item(void* context, std::uint64_t i) noexcept {
  auto& job = *static_cast<TaggedJob*>(context);
  if (job.tag % 2 != Kind) job.wrong.fetch_add(1);
  job.hits[i].fetch_add(1);
}

TEST(RtWorkerPool, AWorkerThatWakesLateRunsTheOpenJobsItemsWithItsRecord) {
  enum : int { kOk = 0, kNoPin = 10, kWrongRecord = 11, kCount = 12 };
  for (const bool crowded : {true, false}) {
    const int code = run_in_child(
        [crowded] {
          if (crowded && !pin_to_one_processor()) return static_cast<int>(kNoPin);
          RtWorkerPool pool(3, 4U);
          std::vector<TaggedJob> jobs(4000);
          for (std::size_t k = 0; k < jobs.size(); ++k) {
            TaggedJob& job = jobs[k];
            job.tag = static_cast<int>(k);
            const std::uint64_t n = 1 + k % 13;
            // Held warm for stretches, as a block holds them, so workers
            // are spinning, parked and waking at every point of a job.
            if (k % 50 == 0) pool.hold_warm_rt();
            if (k % 50 == 30) pool.release_warm_rt();
            pool.run_rt(k % 2 == 0 ? &tagged_item<0> : &tagged_item<1>, &job, n);
            if (job.wrong.load() != 0) return static_cast<int>(kWrongRecord);
            for (std::uint64_t i = 0; i < job.hits.size(); ++i) {
              if (job.hits[i].load() != (i < n ? 1 : 0)) return static_cast<int>(kCount);
            }
          }
          pool.release_warm_rt();
          // Nothing of an earlier job runs again once its run_rt returned.
          for (std::size_t k = 0; k < jobs.size(); ++k) {
            for (std::uint64_t i = 0; i < jobs[k].hits.size(); ++i) {
              if (jobs[k].hits[i].load() != (i < 1 + k % 13 ? 1 : 0)) return static_cast<int>(kCount);
            }
          }
          return static_cast<int>(kOk);
        },
        std::chrono::seconds(120));
    EXPECT_EQ(code, kOk) << (crowded ? "one processor" : "every allowed processor")
                         << " (-1: still running after 120 s, killed)";
  }
}

TEST(MixerGovernor, MissesAgainstTheLevelAverageDemoteAfterThree) {
  MixerTopology m;
  const double block = 256.0 / 48000.0;  // 5.33 ms
  EXPECT_FALSE(govern_parallel_run(m, 0, 0.010, block));  // first run only seeds
  EXPECT_DOUBLE_EQ(m.level_avg_secs[0], 0.010);
  m.level_avg_secs[0] = 0.001;
  EXPECT_FALSE(govern_parallel_run(m, 0, 0.0029, block));
  EXPECT_DOUBLE_EQ(m.level_avg_secs[0], 0.00111875);
  m.level_avg_secs[0] = 0.001;
  EXPECT_TRUE(govern_parallel_run(m, 0, 0.0035, block));
  EXPECT_TRUE(govern_parallel_run(m, 20, 0.0, block) == false);  // slot 15 seeds with 0: no sample yet
  EXPECT_EQ(m.miss_streak, 0);  // the good run reset the streak
  for (int k = 0; k < 3; ++k) EXPECT_TRUE(govern_parallel_run(m, 0, 0.0035, block));
  EXPECT_EQ(m.serial_countdown, kSerialFallbackBlocks);
  EXPECT_EQ(m.stalled_fork_joins, 4U);
  EXPECT_DOUBLE_EQ(m.level_avg_secs[0], 0.001);  // misses leave the average alone
}

TEST(MixerLevels, SevenStripsRunSeriallyEightDispatchAndResultsAreBitIdentical) {
  constexpr float rate = 48000.0F;
  auto resident = std::make_shared<MixerPools>();
  resident->resident = std::make_unique<RtWorkerPool>(2);
  auto tbb = std::make_shared<MixerPools>();
  tbb->data_parallel = std::make_unique<DataParallelPool>(2);
  // 24 and 50 tracks give the workers four and eight strips an item.
  for (int tracks : {7, 8, 24, 50}) {
    OfflineMixer serial(wide_session(tracks), rate);
    OfflineMixer pooled(wide_session(tracks), rate, resident);
    OfflineMixer data(wide_session(tracks), rate, tbb);
    const auto a = serial.render(4096, {128, 61}, per_track_sine(rate));
    const auto b = pooled.render(4096, {128, 61}, per_track_sine(rate));
    const auto c = data.render(4096, {128, 61}, per_track_sine(rate));
    // A governor demotion on a loaded machine may skip some dispatches.
    if (tracks >= 8) {
      EXPECT_GT(pooled.topology().parallel_dispatches, 0U) << tracks;
      EXPECT_GT(data.topology().parallel_dispatches, 0U) << tracks;
    } else {
      EXPECT_EQ(pooled.topology().parallel_dispatches, 0U) << tracks;
    }
    EXPECT_EQ(a.left, b.left) << tracks;
    EXPECT_EQ(a.right, b.right) << tracks;
    EXPECT_EQ(a.left, c.left) << tracks;
    EXPECT_EQ(a.right, c.right) << tracks;
  }
}

// The input clear runs on the pool for a block that will mix there, cut as
// the first level's mix is; serially without a pool or while the level is
// demoted. Every row's inputs are silent for the block's frames whatever
// the split, and no worker is held spinning after it (the stages before the
// mix may be long), nor after the block's mix.
TEST(MixerLevels, TheInputClearSilencesEveryRowAndHoldsNoWorkerWarm) {
  auto pools = std::make_shared<MixerPools>();
  pools->resident = std::make_unique<RtWorkerPool>(3, 4U);
  enum class Run { Pool, NoPool, Demoted };
  for (const Run run : {Run::Pool, Run::NoPool, Run::Demoted}) {
    for (int tracks : {8, 13, 50}) {
      for (std::uint32_t frames : {61U, 128U}) {
        OfflineMixer mix(wide_session(tracks), 48000.0F, run == Run::NoPool ? nullptr : pools);
        MixerTopology& m = mix.topology();
        if (run == Run::Demoted) m.serial_countdown = 2;
        for (TrackStrip& s : m.rows) {
          std::fill(s.in_l.begin(), s.in_l.end(), 1.0F);
          std::fill(s.in_r.begin(), s.in_r.end(), -1.0F);
        }
        clear_strip_inputs_rt(m, frames);
        EXPECT_FALSE(pools->resident->warm_held()) << tracks;
        for (const TrackStrip& s : m.rows) {
          for (std::uint32_t f = 0; f < frames; ++f) {
            ASSERT_EQ(s.in_l[f], 0.0F) << tracks << " tracks, row " << s.id << ", frame " << f;
            ASSERT_EQ(s.in_r[f], 0.0F) << tracks << " tracks, row " << s.id << ", frame " << f;
          }
        }
        mix_block_rt(m, frames, 48000.0F);
        EXPECT_FALSE(pools->resident->warm_held()) << tracks;
      }
    }
  }
}

TEST(MixerLevels, DemotedLevelsRunSeriallyAndAreCountedOnlyWithAUsablePool) {
  auto pools = std::make_shared<MixerPools>();
  pools->resident = std::make_unique<RtWorkerPool>(2);
  for (bool with_pool : {true, false}) {
    OfflineMixer mix(wide_session(8), 48000.0F, with_pool ? pools : nullptr);
    mix.topology().serial_countdown = 3;
    (void)mix.render(128, {64}, {});
    EXPECT_EQ(mix.topology().parallel_dispatches, 0U);
    EXPECT_EQ(mix.topology().demoted_levels, with_pool ? 2U : 0U);
    EXPECT_EQ(mix.topology().serial_countdown, 1U);
  }
}

}  // namespace
}  // namespace kv::audio
