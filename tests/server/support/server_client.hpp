// Tests that drive the server over real loopback sockets: the shared
// loopback clients (HTTP request, WebSocket client), a polling wait and a
// fixture that runs a server in this process on a free port.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <thread>

#include "../../support/net_client.hpp"
#include "server/http/server.hpp"
#include "test_app.hpp"

namespace kv::test {

// Waits for a condition; the limit only bounds a test that is going to fail,
// so it is generous: a sanitizer build on a loaded machine can take seconds
// for what takes milliseconds idle.
template <class Pred>
bool wait_until(Pred pred, std::chrono::milliseconds limit = std::chrono::milliseconds(30000)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return pred();
}

// Runs a server over a test AppState on a free port (see server_client.cpp).
class ServerTest : public ::testing::Test {
  protected:
    void start(std::string token = {}, std::size_t event_capacity = 512, server::ServerLimits limits = {},
               std::size_t event_bytes = server::kEventBroadcastBytes);
    void TearDown() override;
    std::uint16_t port() const { return server_->port(); }
    server::AppState& app() { return app_->app(); }

    std::unique_ptr<TestApp> app_;
    std::unique_ptr<server::ServerInstance> server_;
};

}  // namespace kv::test
