// Bounded channel throughput: send/receive pairs per second with 1 and 4
// producer threads and one consumer, against a mutex-guarded std::deque
// bounded to the same capacity. Also the uncontended cost of one
// send + receive on a single thread.
#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "core/channel/bounded.hpp"

namespace {

// The threaded benchmarks wrap their queue in a send and a receive callable and hand both to one
// harness, so thread start-up, retries and yielding run through the same code for either queue.
// Producers retry refused sends while the calling thread receives until the expected count has
// arrived, then joins them. The single-thread benchmarks skip the harness and alternate one send
// with one receive, so the queue stays almost empty.
constexpr std::size_t kCapacity = 512;
// Has to divide evenly by the producer count: 1048576 / 4 gives 262144 sends per thread, and the
// reported item totals rely on no remainder being dropped.
constexpr std::uint64_t kItemsPerRun = 1 << 20;

// The baseline: the same contract (refuse when full, non-blocking receive)
// built from a lock and a deque.
class MutexDeque {
public:
    // The size test and the push share one lock: at 511 items with two producers waiting, the
    // first takes the last slot and the second gets false.
    bool try_send(std::uint64_t v) {
        std::lock_guard lock(mutex_);
        if (items_.size() >= kCapacity) return false;
        items_.push_back(v);
        return true;
    }
    std::optional<std::uint64_t> try_recv() {
        std::lock_guard lock(mutex_);
        if (items_.empty()) return std::nullopt;
        // Copied out before the pop, which destroys the element that front() refers to.
        const std::uint64_t v = items_.front();
        items_.pop_front();
        return v;
    }

private:
    std::mutex mutex_;
    std::deque<std::uint64_t> items_;
};

template <class Send, class Recv>
void run_producers_and_consumer(int producers, Send send, Recv recv) {
    std::vector<std::thread> threads;
    const std::uint64_t per = kItemsPerRun / static_cast<std::uint64_t>(producers);
    for (int p = 0; p < producers; ++p) {
        // p is captured by value because the loop changes it; the references stay valid since the
        // threads are joined before return. The producer number fills the high 32 bits and i the
        // low ones, so values never collide: p = 1, i = 5 sends 4294967301.
        threads.emplace_back([&, p] {
            for (std::uint64_t i = 0; i < per; ++i) {
                while (!send(static_cast<std::uint64_t>(p) << 32 | i)) std::this_thread::yield();
            }
        });
    }
    std::uint64_t got = 0;
    std::uint64_t sum = 0;
    // Reaching the exact total means every producer has had its last send accepted, so the joins
    // below cannot hang on a full queue.
    while (got < per * static_cast<std::uint64_t>(producers)) {
        if (auto v = recv()) {
            sum += *v;
            ++got;
        } else {
            std::this_thread::yield();
        }
    }
    benchmark::DoNotOptimize(sum);
    for (auto& t : threads) t.join();
}

void BM_BoundedChannel(benchmark::State& state) {
    const int producers = static_cast<int>(state.range(0));
    for (auto _ : state) {
        auto [tx, rx] = kv::core::bounded_channel<std::uint64_t>(kCapacity);
        run_producers_and_consumer(
            producers, [&tx = tx](std::uint64_t v) { return tx.try_send(v).has_value(); },
            [&rx = rx]() -> std::optional<std::uint64_t> {
                // Turns the channel's own result into the optional the harness tests; a failed
                // receive becomes nullopt and makes the consumer yield.
                auto r = rx.try_recv();
                if (!r) return std::nullopt;
                return *r;
            });
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kItemsPerRun));
}
// Wall time, because the producers work on other threads, which the calling thread's CPU time
// would leave out.
BENCHMARK(BM_BoundedChannel)->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_MutexDeque(benchmark::State& state) {
    const int producers = static_cast<int>(state.range(0));
    for (auto _ : state) {
        MutexDeque q;
        run_producers_and_consumer(
            producers, [&](std::uint64_t v) { return q.try_send(v); }, [&] { return q.try_recv(); });
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kItemsPerRun));
}
BENCHMARK(BM_MutexDeque)->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);

// One thread, no contention: the bare cost of a send followed by a receive.
void BM_BoundedChannelPairSingleThread(benchmark::State& state) {
    auto [tx, rx] = kv::core::bounded_channel<std::uint64_t>(kCapacity);
    std::uint64_t v = 0;
    for (auto _ : state) {
        (void)tx.try_send(v++);
        benchmark::DoNotOptimize(rx.try_recv());
    }
    // A send and its receive count together as one item.
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BoundedChannelPairSingleThread);

void BM_MutexDequePairSingleThread(benchmark::State& state) {
    MutexDeque q;
    std::uint64_t v = 0;
    for (auto _ : state) {
        (void)q.try_send(v++);
        benchmark::DoNotOptimize(q.try_recv());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MutexDequePairSingleThread);

}  // namespace
