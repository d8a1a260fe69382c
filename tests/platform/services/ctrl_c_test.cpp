#include "platform/ctrl_c.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <future>

namespace {

using namespace std::chrono_literals;

TEST(CtrlC, SigintAndSigtermBecomeNotificationsInsteadOfEndingTheProcess) {
    ASSERT_FALSE(kv::platform::register_ctrl_c());
    ASSERT_GE(kv::platform::ctrl_c_fd(), 0);
    (void)kv::platform::take_ctrl_c();
    EXPECT_FALSE(kv::platform::take_ctrl_c());

    for (int sig : {SIGINT, SIGTERM}) {
        ASSERT_EQ(::raise(sig), 0);
        EXPECT_TRUE(kv::platform::take_ctrl_c()) << sig;
        EXPECT_FALSE(kv::platform::take_ctrl_c()) << "a notification was counted twice";
    }
}

TEST(CtrlC, WaitBlocksUntilTheSignal) {
    ASSERT_FALSE(kv::platform::register_ctrl_c());
    (void)kv::platform::take_ctrl_c();
    auto waiting = std::async(std::launch::async, [] { return kv::platform::wait_ctrl_c(); });
    EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
    ::kill(::getpid(), SIGINT);
    ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(waiting.get());
}

}  // namespace
