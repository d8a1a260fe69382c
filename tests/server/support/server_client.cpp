#include "server_client.hpp"

#include "log_capture.hpp"

namespace kv::test {

void ServerTest::start(std::string token, std::size_t event_capacity, server::ServerLimits limits,
                       std::size_t event_bytes) {
    // Captures made later hook in without touching a logger the server's
    // threads are using.
    for (const auto target : {core::LogTarget::ServerRoutes, core::LogTarget::Web}) LogCapture{target};
    app_ = make_test_app(std::move(token), {"https://studio.example"}, event_capacity, event_bytes);
    server::ServerConfig config;
    config.port = 0;
    config.threads = 4;
    config.limits = limits;
    auto server = server::ServerInstance::start(app_->app(), config);
    ASSERT_TRUE(server.has_value()) << server.error().message;
    server_ = std::move(*server);
}

void ServerTest::TearDown() {
    if (server_) server_->stop();
}

}  // namespace kv::test
