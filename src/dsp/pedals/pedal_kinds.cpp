// The pedal kinds' table: wire names, parameter names and defaults.
#include "dsp/pedals/pedal_kinds.hpp"

#include <algorithm>
#include <array>

namespace kv::dsp {

namespace {

// Links each pedal kind to its wire description purely by position: row i describes the PedalKind
// whose value is i. Looking up a kind is therefore an index, and looking up a name is a scan whose
// index is cast back, so the rows must keep the enum's order. The parameter order inside a row
// matters as much, because apply_pedal_params reads the values by index: for overdrive, value 2 is
// the level and value 3 the mix. Entries past a row's count are filled with zero.
constexpr std::array<PedalKindInfo, kPedalKinds> kKinds{{
    {"boost", 2, {"gain", "tone"}, {6.0F, 0.6F}},
    {"overdrive", 4, {"drive", "tone", "level", "mix"}, {0.5F, 0.6F, 0.7F, 1.0F}},
    {"distortion", 4, {"drive", "tone", "level", "mix"}, {0.7F, 0.5F, 0.7F, 1.0F}},
    {"fuzz", 3, {"drive", "tone", "level"}, {0.8F, 0.4F, 0.6F}},
    {"ts9", 3, {"drive", "tone", "level"}, {0.5F, 0.5F, 0.6F}},
    {"klon", 3, {"gain", "treble", "level"}, {0.4F, 0.5F, 0.6F}},
    {"bigmuff", 3, {"sustain", "tone", "volume"}, {0.7F, 0.5F, 0.5F}},
    {"fuzzface", 4, {"fuzz", "volume", "bias", "gtrVol"}, {0.8F, 0.6F, 0.5F, 1.0F}},
    {"rat", 3, {"distortion", "filter", "volume"}, {0.5F, 0.35F, 0.5F}},
    {"compressor", 6, {"threshold", "ratio", "attack", "release", "makeup", "character"},
     {-18.0F, 4.0F, 8.0F, 180.0F, 4.0F, 0.0F}},
    {"noiseGate", 4, {"threshold", "attack", "hold", "release"}, {-55.0F, 2.0F, 40.0F, 120.0F}},
    {"eq", 5, {"low", "lowMid", "mid", "hiMid", "high"}, {0.0F, 0.0F, 0.0F, 0.0F, 0.0F}},
    {"chorus", 7, {"rate", "depth", "width", "mix", "sync", "div", "mode"}, {0.8F, 0.4F, 0.7F, 0.5F, 0.0F, 2.0F, 0.0F}},
    {"flanger", 8, {"rate", "depth", "feedback", "mix", "sync", "div", "mode", "buckets"},
     {0.5F, 0.6F, 0.4F, 0.5F, 0.0F, 0.0F, 0.0F, 1024.0F}},
    {"phaser", 8, {"rate", "depth", "stages", "mix", "sync", "div", "character", "feedback"},
     {0.5F, 0.7F, 4.0F, 0.5F, 0.0F, 0.0F, 0.0F, 0.3F}},
    {"tremolo", 5, {"rate", "depth", "shape", "sync", "div"}, {5.0F, 0.6F, 0.0F, 0.0F, 8.0F}},
    {"vibrato", 5, {"rate", "depth", "mix", "sync", "div"}, {5.0F, 0.4F, 1.0F, 0.0F, 8.0F}},
    {"autowah", 6, {"freq", "rate", "depth", "res", "sync", "div"}, {600.0F, 2.5F, 0.7F, 0.6F, 0.0F, 5.0F}},
    {"wah", 4, {"pos", "range", "peak", "mix"}, {0.35F, 0.5F, 0.6F, 1.0F}},
    {"delay", 7, {"time", "feedback", "tone", "mix", "mode", "sync", "div"},
     {380.0F, 0.35F, 0.5F, 0.35F, 2.0F, 0.0F, 6.0F}},
    {"spring", 5, {"mix", "decay", "tension", "tone", "drip"}, {0.3F, 0.55F, 0.5F, 0.35F, 2.0F}},
    {"reverb", 4, {"size", "decay", "damp", "mix"}, {0.6F, 0.5F, 0.5F, 0.25F}},
    {"harmonizer", 8, {"v1", "v2", "v1Level", "v2Level", "root", "scale", "mode", "mix"},
     {4.0F, -3.0F, 0.8F, 0.0F, 0.0F, 2741.0F, 1.0F, 0.5F}},
}};

}  // namespace

// The index is held to the last row, so a corrupt kind such as 200 gives the harmonizer's row
// instead of a read past the table. The reference points into static storage and stays valid for
// the whole run.
const PedalKindInfo& pedal_kind_info(PedalKind kind) noexcept {
  return kKinds[std::min<std::size_t>(static_cast<std::size_t>(kind), kPedalKinds - 1)];
}

std::optional<PedalKind> pedal_kind_from_name(std::string_view name) noexcept {
  // The scan needs no second map to keep in step with the table; "klon" matches at index 5, which
  // is PedalKind::klon. A name that matches no row gives nullopt.
  for (std::size_t i = 0; i < kPedalKinds; ++i)
    if (kKinds[i].name == name) return static_cast<PedalKind>(i);
  return std::nullopt;
}

}  // namespace kv::dsp
