// What one stream build's construction (stream_builder.cpp) and its
// supervision (stream_supervision.cpp) share: the streams it opened and the
// call's inputs, host, device and configuration. Only for those two files.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "audio/engine/audio_hosts.hpp"
#include "audio/engine/stream_builder.hpp"
#include "platform/audio/audio_device.hpp"

namespace kv::audio::stream_call {

using platform::AudioDevice;
using platform::AudioStream;
using platform::StreamConfig;

// State of one call, shared by construction and supervision.
struct Streams {
    std::unique_ptr<AudioStream> capture;  // dropped before the output
    std::unique_ptr<AudioStream> output;
    bool duplex_open = false;
    bool system_input = false;
};

struct CallState {
    const StreamBuildInputs& in;
    AudioHost host;
    std::shared_ptr<AudioDevice> device;
    std::optional<std::string> requested_host_copy;
    StreamConfig config;
    std::uint32_t suspensions_seen = 0;  // the observer's suspension count when this build began
};

// The device's name, or `fallback` when it has none.
std::string device_name_or(const AudioDevice& d, const char* fallback = "?");

// The supervision loop; returns when the streams must go.
void supervise(CallState& cs, Streams& s);

}  // namespace kv::audio::stream_call
