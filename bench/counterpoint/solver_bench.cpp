// The counterpoint solver on the problems its budgets are stated for.
#include <benchmark/benchmark.h>

#include "counterpoint/solver/search.hpp"

namespace {

using namespace kv::counterpoint;

// Times solve on synthetic requests that differ in voices, positions, range width and effort, and
// reports search nodes per second. plan builds a request once, before the timed loop, with pcs
// packing pitch-class lists into bit masks; run then solves that same request in every iteration
// and adds up the node counts.
std::uint16_t pcs(std::initializer_list<int> classes) {
    std::uint16_t s = 0;
    for (int c : classes) s = static_cast<std::uint16_t>(s | (1U << c));
    return s;
}

// I–IV–V–I in C, repeated; strong and weak positions alternate.
CounterpointRequest plan(int voices, int positions, int width, std::uint16_t style, std::uint32_t effort,
                         bool greedy_only) {
    CounterpointRequest r;
    r.style = style;
    r.search_effort = effort;
    r.greedy_only = greedy_only;
    const int top = voices == 8 ? 100 : 72;
    const int step = voices == 8 ? 9 : 12;
    for (int v = 0; v < voices; ++v) {
        // With 4 voices and width 19, voice 0 gets 63 to 82 and voice 3 gets 27 to 46; the clamps
        // keep both ends within 0 to 127. The inner pair is drawn in by 3 at each end, so a width
        // below 6 would make it cross.
        const int lo = std::max(0, top - step * v - width / 2);
        const int hi = std::min(127, lo + width);
        r.voices.push_back(VoiceSpec{static_cast<std::uint8_t>(v == voices - 1 ? 3 : 0), static_cast<std::int16_t>(lo),
                                     static_cast<std::int16_t>(hi), static_cast<std::int16_t>(lo + 3),
                                     static_cast<std::int16_t>(hi - 3)});
    }
    const PositionSpec chords[] = {
        {1.0F, pcs({0, 4, 7}), pcs({2}), pcs({5}), pcs({9, 11}), 1, 0, 0, kNoBassPc},
        {1.0F, pcs({5, 9, 0}), pcs({7}), pcs({2}), pcs({4, 11}), 0, 0, 5, kNoBassPc},
        {1.0F, pcs({7, 11, 2}), pcs({9}), pcs({0}), pcs({4, 5}), 2, 0, 7, kNoBassPc},
        {1.0F, pcs({0, 4, 7}), pcs({2}), pcs({5}), pcs({9, 11}), 1, 1, 0, kNoBassPc},
    };
    for (int p = 0; p < positions; ++p) {
        // A copy, so that the metric weight can be set per position without changing the table,
        // whose own weights are always overwritten.
        PositionSpec pos = chords[p % 4];
        pos.metric_weight = p % 2 == 0 ? 1.0F : 0.5F;
        r.positions.push_back(pos);
    }
    return r;
}

void run(benchmark::State& state, const CounterpointRequest& req) {
    std::uint64_t nodes = 0;
    for (auto _ : state) {
        const Solution s = solve(req);
        nodes += s.nodes;
        benchmark::DoNotOptimize(s.rule_cost);
    }
    state.counters["nodes_per_s"] = benchmark::Counter(static_cast<double>(nodes), benchmark::Counter::kIsRate);
}

void BM_StatedProblem(benchmark::State& state) { run(state, plan(4, 32, 19, 1, 100000, false)); }
BENCHMARK(BM_StatedProblem)->Unit(benchmark::kMillisecond);

void BM_GreedyOnly8x512(benchmark::State& state) { run(state, plan(8, 512, 24, 1, 0, true)); }
BENCHMARK(BM_GreedyOnly8x512)->Unit(benchmark::kMillisecond);

// The effort is the largest 32-bit value, and at width 127 every voice's range reaches up to 127.
// Iterations(1) fixes the run at a single solve instead of letting the library choose the count.
void BM_WorstAccepted(benchmark::State& state) { run(state, plan(8, 512, 127, 1, 4294967295U, false)); }
BENCHMARK(BM_WorstAccepted)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
