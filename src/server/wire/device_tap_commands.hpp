// Records of the MIDI port switch, the per-track analysis taps, the warp
// bypass, the room-measurement commands and the asset commands. Words such
// as tap points and pedal names are interpreted by the dispatcher.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/acoustics/room_wire.hpp"

namespace kv::server::action {

struct SetMidiInput {
    std::string device_id;  // the port's name
    bool enabled = false;
};
struct SetVizTap {
    std::string track_id;
    std::string node;
    std::optional<std::string> scope;
    std::optional<std::uint32_t> fft;
};
struct BypassWarp {
    bool bypass = false;
};
struct SetBassTap {
    std::string track_id;
    bool on = false;
};
struct SetHarmTap {
    std::string track_id;
    bool on = false;
    std::optional<std::string> pedal;
};
struct SubscribeEqAnalysis {
    std::string track_id;
    bool on = false;
};
struct MeasureClaim {
    bool on = false;
};
struct MeasureStart {
    std::uint32_t request_id = 0;
    core::MeasureSweep sweep{};  // absent: the default sweep
    std::uint32_t out_ch = 0;
    std::uint32_t mic_ch = 0;
    std::optional<std::uint32_t> ref_ch;
};
struct MeasureAbort {
    std::uint32_t request_id = 0;  // 0: whichever measurement runs
};
struct AuditionAsset {
    std::string asset_hash;
    double gain = 1.0;
    double rate = 1.0;
    bool loop = false;
    double loop_secs = 0.0;
    double start_secs = 0.0;
    double loop_start_secs = 0.0;
};
struct ImportAsset {
    std::string track_id;
    std::string asset_hash;
    double start_beats = 0.0;
    std::string name;  // the new clip's name
};

}  // namespace kv::server::action
