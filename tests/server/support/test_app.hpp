// A server context built the way start-up builds it, for tests that need an
// AppState without the rest of the engine.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "audio/engine/audio_command.hpp"
#include "server/context/app_state.hpp"

namespace kv::test {

struct TestApp {
    server::AssembledState assembled;
    audio::AudioCommandReceivers command_rx;
    server::AppState& app() { return assembled.app; }
};

// Compiled once in test_app.cpp: assembling the state is sizeable code.
std::unique_ptr<TestApp> make_test_app(std::string token = {}, std::vector<std::string> extra = {},
                                       std::size_t event_capacity = 512);

}  // namespace kv::test
