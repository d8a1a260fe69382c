// The host thread's command inbox: a command wakes a poll that also sleeps on
// editor descriptors at once (no time-out passes), commands keep their order
// and the channel its bound, and the channel's end reaches the loop.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <optional>
#include <thread>

#include "plugins/plugin_host_inbox.hpp"
#include "plugins/plugin_host_loop.hpp"

namespace kv::plugins {
namespace {

using namespace std::chrono_literals;
using kv::core::TryRecvError;

PluginHostCommand command_for(std::string track) {
  PluginHostCommand c;
  c.kind = PluginHostKind::CloseEditor;
  c.track = std::move(track);
  return c;
}

bool readable(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, timeout_ms) == 1 && (p.revents & POLLIN) != 0;
}

// A pipe nobody writes stands for the X connection and a plug-in's
// descriptor of an open editor.
struct FakeEditorDescriptors {
  std::array<int, 2> pipe_fds{-1, -1};
  FakeEditorDescriptors() { EXPECT_EQ(::pipe(pipe_fds.data()), 0); }
  ~FakeEditorDescriptors() {
    for (int fd : pipe_fds) ::close(fd);
  }
  [[nodiscard]] PluginHostPollSet set() const { return PluginHostPollSet{{pollfd{pipe_fds[0], POLLIN, 0}}}; }
};

// With an editor open and no timer the pass may sleep a minute; a command
// sent meanwhile ends that sleep itself: one wake-up, on the inbox's
// descriptor, the editor's untouched.
TEST(PluginHostInbox, ACommandWakesAPollingPassAtOnce) {
  auto [tx, rx] = kv::core::bounded_channel<PluginHostCommand>(4);
  PluginHostInbox inbox(std::move(rx));
  ASSERT_GE(inbox.descriptor(), 0);
  FakeEditorDescriptors editor;

  for (int round = 0; round < 3; ++round) {
    std::thread sender([&tx, round] {
      std::this_thread::sleep_for(20ms);
      ASSERT_TRUE(tx.try_send(command_for("t" + std::to_string(round))));
    });
    PluginHostPollSet polled = editor.set();
    int wakeups = 0;
    std::optional<PluginHostCommand> got;
    while (!got) {
      ASSERT_EQ(sleep_in_plugin_host_poll(polled, inbox.descriptor(), 60000.0, std::nullopt), 1)
          << "only a command ends this sleep";
      ++wakeups;
      EXPECT_EQ(polled.fds.front().revents, 0) << "the editor's descriptor was not ready";
      EXPECT_NE(polled.fds.back().revents & POLLIN, 0);
      if (auto c = inbox.try_take()) got = std::move(*c);
      polled = editor.set();
    }
    sender.join();
    EXPECT_EQ(got->track, "t" + std::to_string(round));
    EXPECT_EQ(wakeups, 1);
    EXPECT_FALSE(readable(inbox.descriptor(), 0)) << "taking the command empties the descriptor";
    EXPECT_EQ(inbox.try_take().error(), TryRecvError::Empty);
  }
}

// Without a wake descriptor a polling pass must bound its sleep itself.
TEST(PluginHostLoop, APollingPassSleepsTheLoopsCadenceOnlyWhenCommandsCanWakeIt) {
  struct Case {
    bool commands_wake;
    bool backlog;
    double cap;
  };
  for (const Case& c : {Case{true, false, 100.0}, Case{true, true, 5.0}, Case{false, false, 4.0},
                        Case{false, true, 4.0}}) {
    EXPECT_EQ(plugin_host_poll_cap_ms(c.commands_wake, c.backlog), c.cap) << c.commands_wake << c.backlog;
  }
}

// The forwarder holds one command at a time, so senders still meet a full
// channel; commands come out in the order sent.
TEST(PluginHostInbox, CommandsKeepTheirOrderAndTheChannelItsBound) {
  auto [tx, rx] = kv::core::bounded_channel<PluginHostCommand>(2);
  PluginHostInbox inbox(std::move(rx));
  ASSERT_TRUE(tx.try_send(command_for("a")));
  ASSERT_TRUE(readable(inbox.descriptor(), 10000)) << "the first command is in hand";
  ASSERT_TRUE(tx.try_send(command_for("b")));
  ASSERT_TRUE(tx.try_send(command_for("c")));
  auto refused = tx.try_send(command_for("d"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().reason, kv::core::TrySendError::Full);
  for (const char* want : {"a", "b", "c"}) {
    auto c = inbox.take_timeout(10s);
    ASSERT_TRUE(c) << want;
    EXPECT_EQ(c->track, want);
  }
  EXPECT_EQ(inbox.try_take().error(), TryRecvError::Empty);
}

// The last sender gone: the descriptor wakes the loop, and the inbox answers
// Disconnected only after every command was taken.
TEST(PluginHostInbox, TheChannelsEndWakesTheLoopAfterTheLastCommand) {
  auto [tx, rx] = kv::core::bounded_channel<PluginHostCommand>(4);
  PluginHostInbox inbox(std::move(rx));
  ASSERT_TRUE(tx.try_send(command_for("last")));
  { auto gone = std::move(tx); }
  auto c = inbox.take_timeout(10s);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->track, "last");
  EXPECT_TRUE(readable(inbox.descriptor(), 10000));
  auto end = inbox.take_timeout(10s);
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error(), TryRecvError::Disconnected);
}

// An inbox dropped while senders live leaves no thread on the channel for
// good: the forwarder lets the channel go at its next command.
TEST(PluginHostInbox, DroppingTheInboxLetsTheChannelGo) {
  auto [tx, rx] = kv::core::bounded_channel<PluginHostCommand>(4);
  { PluginHostInbox inbox(std::move(rx)); }
  (void)tx.try_send(command_for("x"));
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!tx.is_disconnected() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(tx.is_disconnected());
}

}  // namespace
}  // namespace kv::plugins
