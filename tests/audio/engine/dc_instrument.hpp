// A constant signal on each channel, as an instrument on a strip: what a
// test reads at the output is then the strip's gains and the timeline's
// cuts, nothing of the source.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "plugins/plugin_seams.hpp"

namespace kv::audio::testing {

class DcInstrument final : public plugins::PluginInstrument {
 public:
  DcInstrument(float left, float right) : left_(left), right_(right) {}
  void process(float* l, float* r, std::uint32_t frames, const plugins::PluginMidiEvent*, std::size_t) noexcept override {
    std::fill_n(l, frames, left_);
    std::fill_n(r, frames, right_);
  }
  [[nodiscard]] std::uint32_t latency_samples() const noexcept override { return 0; }
  [[nodiscard]] std::optional<plugins::AuxOutput> aux_output(std::uint32_t, std::uint32_t) noexcept override { return {}; }
  void all_notes_off() noexcept override {}
  void set_transport(const plugins::PluginTransport&) noexcept override {}

 private:
  float left_;
  float right_;
};

}  // namespace kv::audio::testing
