// Offline render harness for mixer tests: a session's tracks in, blocks of
// chosen sizes (uneven splits included) rendered through the mixing stage
// with a signal source feeding each track's strip, the master's stereo
// output out as float buffers.
#pragma once

#include <cmath>
#include <numbers>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <optional>
#include <vector>

#include "audio/mixer/mixer_pools.hpp"
#include "audio/mixer/mixer_topology.hpp"
#include "audio/mixer/mixing_stage.hpp"
#include "core/session/records.hpp"
#include "plugins/plugin_seams.hpp"

namespace kv::audio::testing {

// Writes `frames` samples of a track's input starting at absolute frame
// `start`; left and right are zeroed beforehand.
using TrackSource = std::function<void(const std::string& track_id, std::uint64_t start, float* left, float* right,
                                       std::uint32_t frames)>;

struct StereoBuffer {
  std::vector<float> left;
  std::vector<float> right;
};

inline core::Track make_track(std::string id, std::string kind = "audio", std::optional<std::string> output = {}) {
  core::Track t;
  t.id = std::move(id);
  t.kind = std::move(kind);
  t.fader = 1.0;
  t.output_id = std::move(output);
  return t;
}

// A sine at `hz` on every non-bus track.
inline TrackSource sine_source(double hz, float sample_rate, float amplitude = 0.25F) {
  return [=](const std::string&, std::uint64_t start, float* l, float* r, std::uint32_t n) {
    for (std::uint32_t i = 0; i < n; ++i) {
      const double t = static_cast<double>(start + i) / sample_rate;
      l[i] = r[i] = amplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * hz * t));
    }
  };
}

class OfflineMixer {
 public:
  OfflineMixer(const std::vector<core::Track>& tracks, float sample_rate, std::shared_ptr<MixerPools> pools = {})
      : sample_rate_(sample_rate), pools_(std::move(pools)) {
    build_ = build_mixer_topology(tracks, static_cast<std::uint32_t>(sample_rate));
    build_.topology->pools = pools_.get();
  }

  MixerTopology& topology() { return *build_.topology; }
  TrackStrip& strip(const std::string& id) { return build_.topology->rows[row_of(*build_.topology, id)]; }

  // Renders blocks of the sizes in `plan`, cycling through it until
  // `total` frames are done.
  StereoBuffer render(std::uint64_t total, const std::vector<std::uint32_t>& plan, const TrackSource& source) {
    StereoBuffer out;
    out.left.reserve(total);
    out.right.reserve(total);
    MixerTopology& m = *build_.topology;
    std::size_t k = 0;
    while (position_ < total) {
      const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(plan[k++ % plan.size()], total - position_));
      clear_strip_inputs_rt(m, n);
      for (TrackStrip& s : m.rows) {
        if (!s.bus && source) source(s.id, position_, s.in_l.data(), s.in_r.data(), n);
      }
      mix_block_rt(m, n, sample_rate_);
      const TrackStrip& master = m.rows[m.master_row];
      out.left.insert(out.left.end(), master.post_l.begin(), master.post_l.begin() + n);
      out.right.insert(out.right.end(), master.post_r.begin(), master.post_r.begin() + n);
      position_ += n;
    }
    return out;
  }

 private:
  float sample_rate_;
  std::shared_ptr<MixerPools> pools_;
  MixerBuild build_;
  std::uint64_t position_ = 0;
};

// A test insert that delays its input by a fixed number of samples and
// reports that latency, as a lookahead plug-in would.
class LatencyInsert final : public plugins::PluginInsert {
 public:
  explicit LatencyInsert(std::uint32_t latency) : latency_(latency), ring_l_(latency + 1), ring_r_(latency + 1) {}
  void process(float* l, float* r, std::uint32_t frames) noexcept override {
    for (std::uint32_t i = 0; i < frames; ++i) {
      ring_l_[w_] = l[i];
      ring_r_[w_] = r[i];
      const std::size_t rd = (w_ + 1) % ring_l_.size();
      l[i] = ring_l_[rd];
      r[i] = ring_r_[rd];
      w_ = rd;
    }
  }
  void set_bypassed(bool) noexcept override {}
  [[nodiscard]] std::uint32_t latency_samples() const noexcept override { return latency_; }
  void set_transport(const plugins::PluginTransport&) noexcept override {}
  void set_midi_events(const plugins::PluginMidiEvent*, std::size_t) noexcept override {}

 private:
  std::uint32_t latency_;
  std::vector<float> ring_l_, ring_r_;
  std::size_t w_ = 0;
};

inline InsertSlot latency_slot(std::uint32_t latency) {
  InsertSlot slot;
  slot.id = "latency";
  slot.instance = plugins::make_owned_as<plugins::PluginInsert, LatencyInsert>(latency);
  return slot;
}

}  // namespace kv::audio::testing
