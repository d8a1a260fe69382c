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
// on, placed at `start_beats`.
struct TakePiece {
    std::size_t part = 0;
    std::uint64_t offset = 0;
    std::uint64_t frames = 0;
    double start_beats = 0.0;
};

// The clips of `parts` (oldest first) at `frames_per_beat`: each part less
// the frames played before beat 0, split wherever a newer part begins or
// ends over it, so every piece is either covered whole by the newest part
// over it or by none. Pieces come part by part, in order; pieces of less
// than a frame are dropped. Pure.
[[nodiscard]] std::vector<TakePiece> take_pieces(std::span<const TakePart> parts, double frames_per_beat);

// For parts of `length_beats` each (in the order of `parts`): the group each
// part joins when it overlaps another part of the take, by the index of the
// group's newest part, or none. Pure.
[[nodiscard]] std::vector<std::optional<std::size_t>> overlapping_take_groups(std::span<const TakePart> parts,
                                                                              std::span<const double> length_beats);

// A finished recording of one track: its assets, clips and events. A take
// without frames only reports that nothing was captured.
void finish_recording(const AppState& app, audio::RecordedTake take);

}  // namespace kv::server
