// The synth engine's benchmark documents, shared by its benchmark and the
// test that pins their renders: the defaults with one output switch, and the
// heavy document (every slot kind, the filters and most of the rack).
#pragma once

#include <cstddef>
#include <initializer_list>
#include <utility>
#include <vector>

#include "synth/engine/hyper_engine.hpp"

namespace kv::synth::testdocs {

inline std::vector<float> doc_with(std::initializer_list<std::pair<std::size_t, float>> values) {
  std::vector<float> doc(kHyperParamCount);
  for (std::size_t i = 0; i < doc.size(); ++i) doc[i] = hyper_param_default(i);
  for (auto [i, v] : values) doc[i] = v;
  return doc;
}

inline std::vector<float> heavy_doc() {
  // Slot n's default kind is n; slot 5 becomes noise.
  return doc_with({{1024, 1.0F},
                   {9, 7.0F / 15.0F},
                   {121 + 2, 1.0F}, {121 + 9, 7.0F / 15.0F},
                   {242 + 2, 1.0F}, {242 + 9, 7.0F / 15.0F},
                   {363 + 2, 1.0F}, {363 + 9, 7.0F / 15.0F},
                   {484 + 2, 1.0F},
                   {605 + 1, 1.0F}, {605 + 2, 1.0F},
                   {746, 1.0F},
                   {kRackSlotBase + 8, 1.0F},         // drive
                   {kRackSlotBase + 10 + 8, 1.0F},    // multiband
                   {kRackSlotBase + 50 + 8, 1.0F},    // EQ
                   {kRackSlotBase + 60 + 8, 1.0F}});  // space, the send target
}

}  // namespace kv::synth::testdocs
