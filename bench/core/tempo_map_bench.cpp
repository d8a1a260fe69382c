// Tempo lookups as the audio thread makes them, one per sample: walking
// forward by a cursor versus a fresh search of the map. Arguments: number of
// tempo points (every other one a ramp), and the stride in samples (1: the
// transport's own walk; 50: crossing segments often).
#include <benchmark/benchmark.h>

#include <vector>

#include "core/tempo/tempo_map.hpp"

namespace {

using kv::core::TempoCurve;
using kv::core::TempoMap;
using kv::core::TempoPoint;

// Times four conversions between seconds and beats on a synthetic map, each direction once through
// a cursor kept from call to call and once without one. map_with builds the map before the timed
// loop; the position then advances by a fixed step, carries over from one iteration to the next
// and returns to zero past the end. Cursor and fresh variants take the same steps over the same
// map, so their figures differ only by the lookup.
TempoMap map_with(int points) {
    std::vector<TempoPoint> pts;
    for (int i = 0; i < points; ++i) {
        // Points lie four beats apart and tempos cycle from 90 to 150 in steps of 10, so i = 8
        // gives beat 32, tempo 100 and a Linear curve.
        pts.push_back(
            {i * 4.0, 90.0 + (i % 7) * 10.0, i % 2 ? TempoCurve::Step : TempoCurve::Linear});
    }
    return kv::core::build_tempo_map(pts, 120.0);
}

constexpr double kSampleSecs = 1.0 / 48000.0;
constexpr int kBlock = 4800;  // samples per iteration

void BM_SecondsToBeatsCursor(benchmark::State& state) {
    const TempoMap map = map_with(static_cast<int>(state.range(0)));
    kv::core::TempoCursor cursor;
    // The last point is at beat 4 * (points - 1), so the walk runs eight beats past it: with 2
    // points the last is at beat 4 and the end at beat 12.
    const double end_secs = kv::core::beats_to_seconds(map, state.range(0) * 4.0 + 4.0);
    double secs = 0.0;
    for (auto _ : state) {
        for (int i = 0; i < kBlock; ++i) {
            benchmark::DoNotOptimize(kv::core::seconds_to_beats_cached(map, secs, cursor));
            secs += kSampleSecs * static_cast<double>(state.range(1));
            // The cursor is not reset along with the position, so it also meets a backward jump
            // once per walk of the map.
            if (secs > end_secs) secs = 0.0;
        }
    }
    state.SetItemsProcessed(state.iterations() * kBlock);
}
BENCHMARK(BM_SecondsToBeatsCursor)->ArgsProduct({{2, 64, 1024}, {1, 50}});

void BM_SecondsToBeatsFresh(benchmark::State& state) {
    const TempoMap map = map_with(static_cast<int>(state.range(0)));
    const double end_secs = kv::core::beats_to_seconds(map, state.range(0) * 4.0 + 4.0);
    double secs = 0.0;
    for (auto _ : state) {
        for (int i = 0; i < kBlock; ++i) {
            benchmark::DoNotOptimize(kv::core::seconds_to_beats(map, secs));
            secs += kSampleSecs * static_cast<double>(state.range(1));
            if (secs > end_secs) secs = 0.0;
        }
    }
    state.SetItemsProcessed(state.iterations() * kBlock);
}
BENCHMARK(BM_SecondsToBeatsFresh)->ArgsProduct({{2, 64, 1024}, {1, 50}});

void BM_BeatsToSecondsCursor(benchmark::State& state) {
    const TempoMap map = map_with(static_cast<int>(state.range(0)));
    kv::core::TempoCursor cursor;
    const double end_beat = state.range(0) * 4.0 + 4.0;
    double beat = 0.0;
    for (auto _ : state) {
        for (int i = 0; i < kBlock; ++i) {
            benchmark::DoNotOptimize(kv::core::beats_to_seconds_cached(map, beat, cursor));
            // At stride 1 a block covers 4.8 beats and at stride 50 it covers 240, so the 12-beat
            // walk of the 2-point map then repeats about twenty times per iteration.
            beat += 0.001 * static_cast<double>(state.range(1));
            if (beat > end_beat) beat = 0.0;
        }
    }
    state.SetItemsProcessed(state.iterations() * kBlock);
}
BENCHMARK(BM_BeatsToSecondsCursor)->ArgsProduct({{2, 64, 1024}, {1, 50}});

void BM_BeatsToSecondsFresh(benchmark::State& state) {
    const TempoMap map = map_with(static_cast<int>(state.range(0)));
    const double end_beat = state.range(0) * 4.0 + 4.0;
    double beat = 0.0;
    for (auto _ : state) {
        for (int i = 0; i < kBlock; ++i) {
            benchmark::DoNotOptimize(kv::core::beats_to_seconds(map, beat));
            beat += 0.001 * static_cast<double>(state.range(1));
            if (beat > end_beat) beat = 0.0;
        }
    }
    state.SetItemsProcessed(state.iterations() * kBlock);
}
BENCHMARK(BM_BeatsToSecondsFresh)->ArgsProduct({{2, 64, 1024}, {1, 50}});

}  // namespace
