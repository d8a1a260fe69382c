#include "plugins/plugin_host_inbox.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "platform/thread.hpp"

namespace kv::plugins {

using kv::core::TryRecvError;

struct PluginHostInbox::Shared {
    int fd = -1;
    std::mutex mutex;
    std::condition_variable taken;
    std::optional<PluginHostCommand> slot;
    bool closed = false;     // every sender is gone (the slot may still hold the last command)
    bool abandoned = false;  // the inbox is gone: the forwarder ends
    std::thread forwarder;

    Shared() = default;
    Shared(const Shared&) = delete;
    Shared& operator=(const Shared&) = delete;
    ~Shared() {
        if (fd >= 0) ::close(fd);
    }
    // Under the mutex, so a take that empties the counter never swallows a
    // later signal.
    void signal() const noexcept { (void)::eventfd_write(fd, 1); }
};

namespace {

void forward(const std::shared_ptr<PluginHostInbox::Shared>& s,
             kv::core::BoundedReceiver<PluginHostCommand> commands) {
    kv::platform::set_current_thread_name("kv-plugin-inbox");
    for (;;) {
        {
            // Take the next command off the channel only once the last one
            // was taken: a command held here while the slot is full would
            // let senders put one more than the channel's bound.
            std::unique_lock lock(s->mutex);
            s->taken.wait(lock, [&] { return !s->slot || s->abandoned; });
            if (s->abandoned) return;
        }
        auto command = commands.recv_timeout(std::chrono::hours(1));
        std::lock_guard lock(s->mutex);
        if (s->abandoned) return;
        if (!command) {
            if (command.error() == TryRecvError::Empty) continue;
            s->closed = true;
            s->signal();
            return;
        }
        s->slot = std::move(*command);
        s->signal();
    }
}

}  // namespace

PluginHostInbox::PluginHostInbox(kv::core::BoundedReceiver<PluginHostCommand> commands) {
    const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0) {
        direct_ = std::move(commands);
        return;
    }
    auto shared = std::make_shared<Shared>();
    shared->fd = fd;
    // Held apart so a thread that cannot start hands the channel back.
    auto held = std::make_shared<kv::core::BoundedReceiver<PluginHostCommand>>(std::move(commands));
    try {
        shared->forwarder = std::thread([s = shared, held] { forward(s, std::move(*held)); });
    } catch (const std::system_error&) {
        direct_ = std::move(*held);
        return;
    }
    shared_ = std::move(shared);
}

PluginHostInbox::~PluginHostInbox() {
    if (!shared_) return;
    bool ended = false;
    {
        std::lock_guard lock(shared_->mutex);
        shared_->abandoned = true;
        ended = shared_->closed;
    }
    shared_->taken.notify_all();
    // A forwarder blocked on a live channel cannot be woken from here: it
    // ends at its next command or the channel's end, and owns what it uses.
    if (ended) {
        shared_->forwarder.join();
    } else {
        shared_->forwarder.detach();
    }
}

int PluginHostInbox::descriptor() const noexcept { return shared_ ? shared_->fd : -1; }

std::expected<PluginHostCommand, TryRecvError> PluginHostInbox::try_take() {
    if (!shared_) return direct_.try_recv();
    std::optional<PluginHostCommand> command;
    {
        std::lock_guard lock(shared_->mutex);
        if (!shared_->slot) {
            return std::unexpected(shared_->closed ? TryRecvError::Disconnected : TryRecvError::Empty);
        }
        command = std::move(shared_->slot);
        shared_->slot.reset();
        // The channel's end stays signalled: it may have come in while
        // this command waited, and the loop must still see it.
        if (!shared_->closed) {
            eventfd_t ignored = 0;
            (void)::eventfd_read(shared_->fd, &ignored);
        }
    }
    shared_->taken.notify_one();
    return std::move(*command);
}

std::expected<PluginHostCommand, TryRecvError> PluginHostInbox::take_timeout(std::chrono::milliseconds timeout) {
    if (!shared_) return direct_.recv_timeout(timeout);
    auto command = try_take();
    if (command || command.error() == TryRecvError::Disconnected) return command;
    pollfd p{shared_->fd, POLLIN, 0};
    const auto ms = std::clamp<std::chrono::milliseconds::rep>(timeout.count(), 0, 24 * 3600 * 1000);
    (void)::poll(&p, 1, static_cast<int>(ms));
    return try_take();
}

}  // namespace kv::plugins
