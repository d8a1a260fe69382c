// Audio input in the output block: the armed tracks' input routes resolved
// against the installed mixer and the capture's channel count, the capture
// backlog kept short, and each block's input frames fed to the control
// room's talkback and external source, the monitored strips and, while a
// recording runs, the record ring; the external source also goes into the
// master strip when the monitor section sends it there.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "audio/engine/owned.hpp"
#include "audio/recorder/render_capture.hpp"

namespace kv::audio {

struct RenderContext;
struct MonitorRouteList;

inline constexpr std::size_t kMaxInputRoutes = 64;

// One resolved route: which input channels feed which strip.
struct InputRoute {
    bool has_channels = false;  // the input text named a usable channel pair
    std::uint32_t first_channel = 0;
    std::uint32_t second_channel = 0;  // equal to the first for a mono source
    std::size_t strip_row = 0;         // kNoRow: the track has no strip yet (recorded, not monitored)
    bool monitor = false;              // the input is heard through the strip
};

struct InputRouteSet {
    std::array<InputRoute, kMaxInputRoutes> routes{};
    std::size_t count = 0;
};

// The input frames left waiting after each read, at their lowest over the
// last windows of blocks. A block read late, after the device has written
// the next period too, sees that period waiting, yet its frames are the
// ones its output is paired with: the moment's count would place a take a
// period off, the floor does not. A backlog that stays is counted once a
// window has seen nothing less.
struct BacklogFloor {
    std::uint64_t current = UINT64_MAX;   // this window's lowest so far
    std::uint64_t previous = UINT64_MAX;  // the last whole window's lowest
    std::uint64_t frames = 0;             // read in this window
};

// The audio thread's input state; lives in the render context.
struct InputStageState {
    InputRouteSet monitor_routes;    // rebuilt from the installed route list
    InputRouteSet recording_routes;  // frozen when a recording begins
    std::uint32_t input_channels = 0;
    bool was_recording = false;
    std::uint32_t recording_generation = 0;  // the capture generation the routes were frozen for
    bool input_in_use = false;        // decided at block start for the input stage
    bool external_available = false;  // the input is in use and an external source is chosen
    float smoothing = 0.0F;           // this block's 10 ms one-pole coefficient
    float external_master_gain = 0.0F;  // the external source into the master strip, 0..1
    CaptureTakeState take;            // the input recording's take
    BacklogFloor backlog;             // restarts whenever the input is not read
    // This block's talkback and external-source frames for the control
    // room: views into the input planes, null when the input stage did not
    // provide them this block.
    const float* talkback = nullptr;
    const float* external_l = nullptr;
    const float* external_r = nullptr;
};

// A recording of the inputs that runs while its stream is rebuilt goes on in
// the next stream: the routes it froze and its take, with the capture
// generation they belong to.
struct InputRecordingCarry {
    bool recording = false;
    std::uint32_t generation = 0;
    InputRouteSet routes;
    CaptureTakeState take;
};

// Reads an input text into a channel pair clamped to `max_channel`; false
// when the text names no readable channel. Any thread.
[[nodiscard]] bool parse_input_channels(std::string_view text, std::uint32_t max_channel, std::uint32_t& first,
                                        std::uint32_t& second) noexcept;

// Resolves the installed route list against the mixer and the channel
// count and marks the strips that receive input. Audio thread.
void rebuild_monitor_routes_rt(RenderContext& ctx) noexcept;

// AudioCommand::SetMonitorRoutes: the new list is installed and resolved,
// the old one retired. Audio thread.
void install_monitor_routes_rt(RenderContext& ctx, Owned<MonitorRouteList>&& routes) noexcept;

}  // namespace kv::audio
