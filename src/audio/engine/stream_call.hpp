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

// A low-latency stream was lost while it ran. The next build tells a host
// that failed (its server is gone) from one that was only late (its server
// still runs: it is taken again). "kv-audio" only.
void note_low_latency_stream_lost() noexcept;

}  // namespace kv::audio::stream_call
