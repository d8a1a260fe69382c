// The hostile command mix of kv-soak: every frame is a real command tag
// whose values are mutated (wrong types, NaN, ±1e308, 2^63, huge strings,
// deep nesting, invalid UTF-8, path-like values, ids of deleted objects),
// plus the valid commands that race with them. Frames are built as raw
// text, so they can hold what no JSON library would write.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace kv::soak {

using Rng = std::mt19937_64;

// Where path-like values point. Every absolute path a frame names lies
// inside `root`, and relative ones climb at most three levels from the
// engine's working folder, which the runner puts deeper than that inside
// the same root: the engine writes exports, takes and states wherever a
// command says.
struct Sandbox {
    std::string root;
};

// One outgoing WebSocket message.
struct Frame {
    bool text = true;
    std::string data;
};

// The kinds of traffic, for the counts the tool prints.
enum class FrameClass : std::uint8_t { Mutated, Valid, Large, Upload, Count };

// A frame of `cls` for a client whose ids come from a shared small pool
// (so one client edits what another has just removed).
[[nodiscard]] Frame make_frame(Rng& rng, const Sandbox& box, FrameClass cls);

// A race of a few frames that belong together: a track removed while its
// effect is edited, a rate or buffer change during an export, a transport
// storm.
[[nodiscard]] std::vector<Frame> make_race(Rng& rng, const Sandbox& box);

// Every wire tag the engine reads, except SHUTDOWN (the soak would only
// measure an engine that left).
[[nodiscard]] const std::vector<std::string_view>& soak_tags();

// The JSON text of `s` as a string literal, escaped.
[[nodiscard]] std::string quoted(std::string_view s);

}  // namespace kv::soak
