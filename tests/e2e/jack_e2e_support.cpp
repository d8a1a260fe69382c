/*
 * Puts a private JACK server and an engine together for each test and takes them down again, with
 * helpers to feed the engine audio and wire ports. SetUp starts the server before the engine,
 * which joins it; TearDown ends them in reverse and then deletes the folder.
 */
#include "jack_e2e_support.hpp"

#include <unistd.h>

#include <bit>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

namespace kv::e2e {

void upload_stereo_asset(test::WsClient& ws, const std::string& hash, std::uint32_t frames,
                         const std::function<float(std::uint32_t)>& value_of) {
    std::vector<std::uint8_t> f{0xB7, 1, 2, 0};
    const auto put = [&](auto v) {
        // Lowest byte first, as many bytes as the argument's type has: 48000 as 32 bits goes out
        // as 80 BB 00 00.
        for (std::size_t i = 0; i < sizeof v; ++i) f.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    put(std::uint32_t{48000});
    put(frames);
    put(static_cast<std::uint16_t>(hash.size()));
    f.insert(f.end(), hash.begin(), hash.end());
    for (std::uint32_t j = 0; j < frames; ++j) {
        const auto v = std::bit_cast<std::uint32_t>(value_of(j));
        put(v);
        put(v);
    }
    ws.send_binary(f);
    // A failed ASSERT returns from this helper only; the calling test runs on unless it checks for
    // the failure.
    ASSERT_TRUE(ws.wait([&](const nlohmann::json& e) {
                      return e.value("event", "") == "ASSET_READY" && e.value("asset_hash", "") == hash;
                  }).is_object());
}

bool connect_ports(jack_client_t* client, const std::string& from, const std::string& to) {
    const int rc = jack_connect(client, from.c_str(), to.c_str());
    return rc == 0 || rc == EEXIST;
}

bool poll_until(std::chrono::steady_clock::time_point until, const std::function<bool()>& done) {
    bool yes = false;
    // With `until` already past, `done` is not asked at all and the answer is false.
    while (!yes && std::chrono::steady_clock::now() < until) {
        yes = done();
        if (!yes) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return yes;
}

void JackEngineTest::SetUp() {
    jack_ = std::make_unique<testing::JackServer>(name_, period_, 0, std::vector<std::string>{"-S", "-t", "10000"});
    if (!jack_->spawned()) GTEST_SKIP() << jack_->failure();
    ASSERT_TRUE(jack_->running()) << jack_->failure();
    root_ = std::filesystem::temp_directory_path() / (name_ + "-" + std::to_string(::getpid()));
    if (extra_env_.empty()) {
        engine_ = start_engine_in_own_folder(root_);
    } else {
        std::filesystem::remove_all(root_);
        std::filesystem::create_directories(root_ / "tmp");
        EngineEnv env = own_folder_env(root_);
        // insert keeps keys already present, so `extra_env_` can add variables but not replace
        // those of own_folder_env.
        env.insert(extra_env_.begin(), extra_env_.end());
        engine_ = start_listening_engine(env);
    }
    ASSERT_TRUE(engine_) << "the engine did not start listening";
}

void JackEngineTest::TearDown() {
    // TearDown also runs after a skipped or failed SetUp, when `engine_` may be null and `root_`
    // empty.
    if (engine_) shut_down_engine(engine_);
    jack_.reset();
    if (!root_.empty()) std::filesystem::remove_all(root_);
}

}  // namespace kv::e2e
