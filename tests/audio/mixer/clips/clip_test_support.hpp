// Small fixtures shared by the clip tests: strips backed by vectors and a
// deterministic stretch engine whose output encodes the position it plays.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "audio/mixer/clips/clip_player.hpp"
#include "audio/mixer/clips/strip_access.hpp"

namespace kv::audio::testing {

struct TestStrips {
  std::vector<std::vector<float>> left;
  std::vector<std::vector<float>> right;

  TestStrips(std::size_t rows, std::size_t frames)
      : left(rows, std::vector<float>(frames, 0.0F)), right(rows, std::vector<float>(frames, 0.0F)) {}

  void clear() {
    for (auto& v : left) std::fill(v.begin(), v.end(), 0.0F);
    for (auto& v : right) std::fill(v.begin(), v.end(), 0.0F);
  }

  [[nodiscard]] StripInputs view() const {
    return {this, left.size(), [](const void* owner, std::size_t row) noexcept {
              auto* s = static_cast<TestStrips*>(const_cast<void*>(owner));
              return StripInput{s->left[row], s->right[row]};
            }};
  }
};

// Track "t<n>" lives on row n; anything else on row 0 (the fallback).
inline StripResolver test_resolver() {
  return {nullptr, [](const void*, std::string_view id) noexcept -> std::size_t {
            if (id.size() >= 2 && id[0] == 't') return static_cast<std::size_t>(id[1] - '0');
            return 0;
          }};
}

// Engine whose every output frame is its own position (offset by 1, so
// position 0 is not silence); with `limit` it runs out there.
struct RampEngineState {
  std::int64_t position = 0;
  std::int64_t limit = INT64_MAX;
  int resets = 0;
  int seeks = 0;
  std::int64_t rendered = 0;  // frames processed, whatever they were for
};

inline StretchEngine ramp_engine(RampEngineState* st, bool can_seek) {
  StretchEngine e;
  e.state = st;
  e.process = [](void* s, float* l, float* r, std::size_t frames, std::size_t) noexcept -> std::size_t {
    auto* st = static_cast<RampEngineState*>(s);
    std::size_t done = 0;
    while (done < frames && st->position < st->limit) {
      l[done] = static_cast<float>(st->position + 1);
      if (r != nullptr) r[done] = -static_cast<float>(st->position + 1);
      ++st->position;
      ++done;
    }
    st->rendered += static_cast<std::int64_t>(done);
    return done;
  };
  e.reset = [](void* s, const StretchStart&) noexcept {
    auto* st = static_cast<RampEngineState*>(s);
    st->position = 0;
    ++st->resets;
  };
  if (can_seek) {
    e.seek = [](void* s, std::int64_t p) noexcept {
      auto* st = static_cast<RampEngineState*>(s);
      ++st->seeks;
      if (p < 0 || p >= st->limit) return false;
      st->position = p;
      return true;
    };
  }
  return e;
}

// A mono source whose sample k holds k + 1.
inline std::shared_ptr<const DecodedAudio> ramp_source(std::uint64_t frames, std::uint32_t rate) {
  auto a = std::make_shared<DecodedAudio>();
  a->frames = frames;
  a->sample_rate = rate;
  a->channels = 1;
  a->samples.resize(frames);
  for (std::uint64_t k = 0; k < frames; ++k) a->samples[k] = static_cast<float>(k + 1);
  return a;
}

}  // namespace kv::audio::testing
