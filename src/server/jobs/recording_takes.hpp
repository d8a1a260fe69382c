// A recorded take becomes its clips: cut wherever the transport jumped
// while it ran (a seek, a loop's wrap), each part placed where it was
// played, and parts of one track's take that cover the same passage kept
// as takes of one another with the newest one active. An older part is
// split where a newer one covers it, so what only it holds stays heard;
// what was played before beat 0 is left out of the clip.
//
// Threads: the take completion worker.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "audio/recorder/recorder.hpp"
#include "server/context/app_state.hpp"

namespace kv::core {
struct TempoMap;
}  // namespace kv::core

namespace kv::server {

// One part of a take: frames [first, first + frames) of its file, and the
// timeline position of its first frame.
struct TakePart {
    std::uint64_t first = 0;
    std::uint64_t frames = 0;
    double start_beats = 0.0;
};

// The parts of a take of `frames` frames that starts at `start_beats`. The
// audio side cut it at each of `cuts` (take frames, in order), but a player
// answers what they heard `latency_frames` before: the part after a jump
// begins that much later in the file and starts at the jump's position.
// Parts left empty are dropped; every frame is in exactly one part. Pure.
[[nodiscard]] std::vector<TakePart> take_parts(std::uint64_t frames, double start_beats, std::uint64_t latency_frames,
                                               std::span<const audio::TakeCut> cuts);

// One clip of a take: `frames` frames of part `part`'s audio from `offset`
// on, placed at `start_beats` for `length_beats`. `group` names, by its
// index in the list, the piece heard over this stretch of the timeline (the
// newest part's there) when older pieces lie under it: such pieces are takes
// of one another, the named one active, the others muted. A piece heard
// alone is in no group.
struct TakePiece {
    std::size_t part = 0;
    std::uint64_t offset = 0;
    std::uint64_t frames = 0;
    double start_beats = 0.0;
    double length_beats = 0.0;
    std::optional<std::size_t> group;
};

// The clips of `parts` (oldest first) at `sample_rate` under `map`: each
// part less the frames played before beat 0, split wherever a newer part
// begins or ends over it, so every piece is either covered whole by the
// newest part over it or by none, and grouped with that part's piece there.
// Worked out in whole frames of the timeline, so parts that meet or overlap
// by a fraction of a frame leave no sliver between them and join no group
// for it. Pieces come part by part, in order. Pure.
[[nodiscard]] std::vector<TakePiece> take_pieces(std::span<const TakePart> parts, const core::TempoMap& map,
                                                 std::uint32_t sample_rate);

// A finished recording of one track: its assets, clips and events. A take
// without frames only reports that nothing was captured.
void finish_recording(const AppState& app, audio::RecordedTake take);

}  // namespace kv::server
