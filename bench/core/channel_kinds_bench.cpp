// The other channels' costs beside the bounded one's (channel_bench.cpp):
// the unbounded channel's send + receive on one thread and with 1 and 4
// producer threads feeding one consumer; the broadcast channel's send read
// by one and by four receivers; the latest-value channel's publish, change
// test and borrow. The handles of all four share their waiting and
// disconnect parts, so these are the paths that sharing could slow down.
#include <cstdint>
#include <optional>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "core/channel/broadcast.hpp"
#include "core/channel/latest.hpp"
#include "core/channel/unbounded.hpp"

namespace {

constexpr std::uint64_t kItemsPerRun = 1 << 20;

// One thread, no contention: a send followed by a receive.
void BM_UnboundedPairSingleThread(benchmark::State& state) {
    auto [tx, rx] = kv::core::unbounded_channel<std::uint64_t>();
    std::uint64_t v = 0;
    for (auto _ : state) {
        (void)tx.send(v++);
        benchmark::DoNotOptimize(rx.try_recv());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UnboundedPairSingleThread);

// Producers send kItemsPerRun items in all while one consumer polls them.
void BM_UnboundedChannel(benchmark::State& state) {
    const int producers = static_cast<int>(state.range(0));
    const std::uint64_t per = kItemsPerRun / static_cast<std::uint64_t>(producers);
    for (auto _ : state) {
        auto [tx, rx] = kv::core::unbounded_channel<std::uint64_t>();
        std::vector<std::thread> threads;
        for (int p = 0; p < producers; ++p) {
            threads.emplace_back([&tx = tx, per, p] {
                for (std::uint64_t i = 0; i < per; ++i) (void)tx.send(static_cast<std::uint64_t>(p) << 32 | i);
            });
        }
        std::uint64_t got = 0;
        std::uint64_t sum = 0;
        while (got < per * static_cast<std::uint64_t>(producers)) {
            if (auto r = rx.try_recv()) {
                sum += *r;
                ++got;
            } else {
                std::this_thread::yield();
            }
        }
        benchmark::DoNotOptimize(sum);
        for (auto& t : threads) t.join();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kItemsPerRun));
}
BENCHMARK(BM_UnboundedChannel)->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);

// A send read by each of `receivers` receivers, on one thread.
void BM_BroadcastSendAndRead(benchmark::State& state) {
    const auto receivers = static_cast<std::size_t>(state.range(0));
    auto [tx, first] = kv::core::broadcast_channel<std::uint64_t>(512);
    std::vector<kv::core::BroadcastReceiver<std::uint64_t>> rx;
    rx.push_back(std::move(first));
    while (rx.size() < receivers) rx.push_back(tx.subscribe());
    std::uint64_t v = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(tx.send(v++));
        for (auto& r : rx) benchmark::DoNotOptimize(r.try_recv());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BroadcastSendAndRead)->Arg(1)->Arg(4);

// A publish, then the reader's change test and copy, on one thread.
void BM_LatestPublishAndBorrow(benchmark::State& state) {
    auto [tx, rx] = kv::core::latest_channel<std::uint64_t>(0);
    std::uint64_t v = 0;
    for (auto _ : state) {
        (void)tx.publish(v++);
        benchmark::DoNotOptimize(rx.has_changed());
        benchmark::DoNotOptimize(rx.borrow());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LatestPublishAndBorrow);

// The change test alone, as a polling reader makes it between values.
void BM_LatestHasChanged(benchmark::State& state) {
    auto [tx, rx] = kv::core::latest_channel<std::uint64_t>(0);
    (void)tx.publish(1);
    (void)rx.borrow();
    for (auto _ : state) benchmark::DoNotOptimize(rx.has_changed());
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LatestHasChanged);

}  // namespace
