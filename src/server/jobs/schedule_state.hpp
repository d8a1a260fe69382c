// What the schedule jobs keep between runs, each behind its own lock in
// AppState.
//
// MixerView: the server side's view of the mixer topology last sent to the
// audio thread: which row each track's strip occupies, the VCA offsets folded
// into the faders, and the topology generation both belong to. Replaced
// whole by the mixer topology job after a send; the note schedule stamps
// its notes with these rows.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

namespace kv::server {

struct MixerView {
    std::uint32_t generation = 0;  // 0: no topology sent yet (builds start at 1)
    std::map<std::string, double, std::less<>> vca_offsets_db;  // track id → summed dB
    std::map<std::string, std::uint32_t, std::less<>> strip_rows;  // track id → row, "__master__" included
};

// The clip-player job's memory: the asset each clip last played (so a clip
// whose asset was replaced keeps sounding the old audio until the new one
// is in memory) and the live-warp failure last reported per clip (so each
// reason is announced once per change).
struct ClipPlayerMemory {
    std::map<std::string, std::string, std::less<>> last_asset;    // clip id → asset hash
    std::map<std::string, std::string, std::less<>> live_reasons;  // clip id → reason text
};

}  // namespace kv::server
