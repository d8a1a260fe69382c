// The low-latency host "JACK": present while a JACK server runs. Its one
// "driver" is the running server; the server owns the sample rate and the
// block size; channel names are the server's physical port names. A server
// that shuts down while a stream runs makes its streams report themselves
// lost (AudioStream::lost); the supervising thread then drops them.
#pragma once

#include <memory>

#include "platform/audio/audio_device.hpp"
#include "platform/audio/jack_client_life.hpp"  // the clients' life, shared with the MIDI ports

namespace kv::platform {

inline constexpr const char* kJackHostId = "JACK";

// The host when a JACK server answers (never starts one), else null.
[[nodiscard]] std::shared_ptr<AudioHostApi> make_jack_host_if_running();

// Whether a JACK server answers now (never starts one).
[[nodiscard]] bool jack_server_running();

}  // namespace kv::platform
