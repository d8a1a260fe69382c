// A server context built the way start-up builds it, for tests that need an
// AppState without the rest of the engine.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/engine/audio_command.hpp"
#include "server/context/app_state.hpp"

namespace kv::test {

struct TestApp {
    server::AssembledState assembled;
    audio::AudioCommandReceivers command_rx;
    server::AppState& app() { return assembled.app; }
    // The next command of the general channel as the audio thread applies
    // it: a topology or schedule ticket becomes its slot's newest
    // replacement, and a ticket an earlier one already served is skipped.
    std::optional<audio::AudioCommand> next_general();
};

// Compiled once in test_app.cpp: assembling the state is sizeable code.
std::unique_ptr<TestApp> make_test_app(std::string token = {}, std::vector<std::string> extra = {},
                                       std::size_t event_capacity = 512,
                                       std::size_t event_bytes = server::kEventBroadcastBytes);

}  // namespace kv::test
