// The mixer rebuild a send or VCA command asks for: the whole topology
// built from the session's tracks, for 64 and 256 tracks with four sends
// each (to four returns) and a VCA controlling every other track.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "audio/mixer/mixer_topology.hpp"

namespace {

std::vector<kv::core::Track> session(int tracks) {
  std::vector<kv::core::Track> out;
  for (int r = 0; r < 4; ++r) {
    kv::core::Track ret;
    ret.id = "Ret" + std::to_string(r);
    ret.kind = "return";
    ret.fader = 1.0;
    out.push_back(ret);
  }
  kv::core::Track vca;
  vca.id = "VCA";
  vca.kind = "vca";
  vca.extra["vca_offset_db"] = -6.0;
  vca.extra["vca_targets"] = nlohmann::json::array();
  for (int i = 0; i < tracks; ++i) {
    kv::core::Track t;
    t.id = "T" + std::to_string(i);
    t.kind = "audio";
    t.fader = 0.8;
    for (int r = 0; r < 4; ++r) t.native_sends.push_back({"Ret" + std::to_string(r), 0.25, r % 2 == 0, 0.1 * r, false});
    if (i % 2 == 0) vca.extra["vca_targets"].push_back(t.id);
    out.push_back(t);
  }
  out.push_back(vca);
  return out;
}

void BM_MixerRebuild(benchmark::State& state) {
  const auto tracks = session(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    kv::audio::MixerBuild build = kv::audio::build_mixer_topology(tracks, 48000);
    benchmark::DoNotOptimize(build.topology.get());
  }
}
BENCHMARK(BM_MixerRebuild)->Arg(64)->Arg(256)->Unit(benchmark::kMillisecond);

}  // namespace
