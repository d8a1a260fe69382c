// The orchestra per 128-frame block at 48 kHz with 16 voices sounding on
// one section: the default layers (the orchestral physical model of the
// first slot on each board), and every slot of the voice layout switched on.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "orchestra/rack/orchestra_rack.hpp"

namespace {

using namespace kv::orchestra;

void run(benchmark::State& state, std::uint8_t board, bool all_slots) {
  auto rack = new_orchestra_rack("bench", 48000.0F, 1, 16);
  OrchestraRack& r = *rack;
  OrchSeat seat;
  seat.board = board;
  set_orch_seat_rt(r, 0, seat);
  if (all_slots) {
    for (std::size_t slot = 0; slot < 6; ++slot) set_orch_param_rt(r, 0, 121 * slot + 2, 1.0F);
  }
  for (std::uint8_t n = 0; n < 16; ++n) orchestra_note_on_rt(r, 0, static_cast<std::uint8_t>(48 + n), 0.8F);
  for (int b = 0; b < 8; ++b) render_orchestra_block_rt(r, 128);
  for (auto _ : state) {
    render_orchestra_block_rt(r, 128);
    benchmark::DoNotOptimize(r.buffer.data());
  }
  state.counters["block_share"] = benchmark::Counter(static_cast<double>(state.iterations()) * (128.0 / 48000.0),
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_OrchestraString(benchmark::State& state) { run(state, 0, false); }
void BM_OrchestraBowed(benchmark::State& state) { run(state, 1, false); }
void BM_OrchestraBlown(benchmark::State& state) { run(state, 2, false); }
void BM_OrchestraEverySlotOn(benchmark::State& state) { run(state, 0, true); }

}  // namespace

BENCHMARK(BM_OrchestraString);
BENCHMARK(BM_OrchestraBowed);
BENCHMARK(BM_OrchestraBlown);
BENCHMARK(BM_OrchestraEverySlotOn);
