// What an effect chain's long lines hold: the samples a rest or a stop's
// tail clear would have to clear in the delay, the reverb, the delay and
// reverb pedals and the rhythm engine (both sides counted), and the delay's
// and reverb's lines filled all round as after long playing.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <variant>
#include <vector>

#include "audio/fxchain/fx_chain.hpp"
#include "audio/fxchain/fx_pedalboard.hpp"

namespace kv::audio::testing {

template <class Delay, class F>
void for_each_delay_line(Delay& d, F&& f) {
  for (auto* line : {&d.left_line, &d.right_line, &d.shifter.left.line, &d.shifter.right.line}) f(*line);
  for (std::size_t k = 0; k < 4; ++k) {
    f(d.left_diffusers[k].line);
    f(d.right_diffusers[k].line);
  }
}

template <class Reverb, class F>
void for_each_reverb_line(Reverb& r, F&& f) {
  for (auto* line : {&r.predelay_line, &r.early_line, &r.shimmer_shifter.left.line, &r.shimmer_shifter.right.line}) {
    f(*line);
  }
  for (std::size_t j = 0; j < dsp::kReverbLines; ++j) {
    f(r.lines[j]);
    f(r.nested[j].outer);
    f(r.nested[j].inner);
  }
  for (auto& d : r.diffusers) f(d.line);
}

inline std::size_t written(const dsp::CircularLine& l) {
  return l.wrapped ? l.s.size() : std::min(l.write, l.s.size());
}

inline std::size_t written(const dsp::ProDelay& d) {
  std::size_t n = 0;
  for_each_delay_line(d, [&](const dsp::CircularLine& l) { n += written(l); });
  return n;
}

inline std::size_t written(const dsp::ProReverb& r) {
  std::size_t n = 0;
  for_each_reverb_line(r, [&](const dsp::CircularLine& l) { n += written(l); });
  return n;
}

inline std::size_t written(const dsp::QrEngine& e) {
  const auto pair = [](const std::vector<float>& l, std::uint64_t at, bool wrapped) {
    return 2 * (wrapped ? l.size() : std::min<std::size_t>(at, l.size()));
  };
  std::size_t n = 0;
  for (std::size_t v = 0; v < dsp::kQrVoices; ++v) {
    n += pair(e.granular[v].left, e.granular[v].write_position, e.granular[v].wrapped != 0);
    for (const dsp::QrResonatorLine& line : e.resonators[v].lines) n += pair(line.left, line.write, line.wrapped != 0);
    n += pair(e.repeats[v].left, e.repeats[v].used, false);
  }
  return n;
}

inline std::size_t written(const FxChain& c) {
  std::size_t n = written(c.delay) + written(c.reverb);
  if (c.qr_engine) n += written(*c.qr_engine);
  if (!c.pedal_board) return n;
  for (const auto& stage : c.pedal_board->board.stages) {
    for (const dsp::Pedal& p : stage) {
      if (const auto* d = std::get_if<std::unique_ptr<dsp::ProDelay>>(&p.state)) n += written(**d);
      if (const auto* r = std::get_if<std::unique_ptr<dsp::ProReverb>>(&p.state)) n += written(**r);
    }
  }
  return n;
}

// The delay's and the reverb's lines written all round with `value`, as
// after playing longer than the longest of them.
inline void fill_tail_lines(FxChain& c, float value) {
  const auto fill = [value](dsp::CircularLine& l) {
    std::fill(l.s.begin(), l.s.end(), value);
    l.write = 0;
    l.wrapped = true;
  };
  for_each_delay_line(c.delay, fill);
  for_each_reverb_line(c.reverb, fill);
}

}  // namespace kv::audio::testing
