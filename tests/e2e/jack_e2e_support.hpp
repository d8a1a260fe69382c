// What the e2e tests against a private JACK server share: the server with
// the engine on it, stereo assets sent to the engine, and ports wired once
// they exist.
#pragma once

#include <gtest/gtest.h>
#include <jack/jack.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "../platform/audio/jack_server.hpp"
#include "../support/net_client.hpp"
#include "engine_process.hpp"

namespace kv::e2e {

// Sends a 48 kHz stereo asset of `frames` frames, `value_of(frame)` on both
// channels, as `hash`, and waits until the engine has it.
void upload_stereo_asset(test::WsClient& ws, const std::string& hash, std::uint32_t frames,
                         const std::function<float(std::uint32_t)>& value_of);

// Connects port `from` to port `to` through `client`; true when they are
// connected, also when they already were.
bool connect_ports(jack_client_t* client, const std::string& from, const std::string& to);

// Asks `done` every 20 ms until it says yes or `until` has passed; whether
// it said yes.
bool poll_until(std::chrono::steady_clock::time_point until, const std::function<bool()>& done);

// A private synchronous JACK server (every cycle waits for every client) of
// `period`-frame periods and the engine on it, in a folder of its own, both
// named after `name`. A derived fixture's SetUp calls this one first and
// returns at once when it skipped or failed; its TearDown ends its own
// clients before calling this one.
class JackEngineTest : public ::testing::Test {
  protected:
    // `extra_env`: more of the engine's environment (test hooks).
    JackEngineTest(std::string name, std::uint32_t period, EngineEnv extra_env = {})
        : name_(std::move(name)), period_(period), extra_env_(std::move(extra_env)) {}
    void SetUp() override;
    void TearDown() override;
    std::string output() { return engine_->output_text(); }

    std::unique_ptr<testing::JackServer> jack_;
    std::filesystem::path root_;
    std::unique_ptr<EngineProcess> engine_;

  private:
    std::string name_;
    std::uint32_t period_;
    EngineEnv extra_env_;
};

}  // namespace kv::e2e
