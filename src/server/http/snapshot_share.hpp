// The "SNAPSHOT" texts of the /ws sessions, built off the connection
// runtimes and shared: a new client's greeting and a lagged client's resync
// both ask here, and every session whose need one text meets gets that same
// text. A text is built at most once per point of the event stream, however
// many sessions need it, and no connection thread ever writes one.
//
// What a session needs is told by the event broadcast's sequence numbers: a
// text "covers" the sequence number the broadcast was at before the session
// was copied, so every event numbered below it is in the text (an event is
// sent after the change it reports). A session that reads the events from
// `from` on needs a text that covers at least `from`: what it does not read
// is in the text, and a change made after the copy reaches it as an event
// behind the text (perhaps also in the text, as at connect).
//
// Threads: request() from any thread, never waits; builds run on the
// blocking pool (in place without one).
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "server/context/app_state.hpp"
#include "server/http/net_asio.hpp"

namespace kv::server::net {

// One session's wait for a text. `ready` runs once, on the building thread,
// when `text` (or `failure`) is set; done() tells whether it has been.
struct SnapshotWait {
    explicit SnapshotWait(std::function<void()> on_ready) : ready(std::move(on_ready)) {}
    [[nodiscard]] bool done() const noexcept { return done_flag.load(std::memory_order_acquire); }

    std::function<void()> ready;
    EventText text;              // set before done
    std::exception_ptr failure;  // set before done, when the build failed
    std::atomic<bool> done_flag{false};
};

class SnapshotShare : public std::enable_shared_from_this<SnapshotShare> {
public:
    // Made with std::make_shared (builds hold the share while they run).
    // `before_text` (tests; may be empty) runs in each build after the
    // session was copied and its lock released, before the text is written.
    SnapshotShare(AppState app, asio::any_io_executor pool, std::function<void()> before_text)
        : app_(std::move(app)), pool_(std::move(pool)), before_text_(std::move(before_text)) {}

    enum class Taken {
        AfterRequest,  // the session is copied after this request (a greeting)
        AnyCovering,   // any text that covers `from` (a resync), built or kept
    };

    // A text for a session that reads the event broadcast from `from` on.
    // The wait may be done at once (a kept text); otherwise its `ready` runs
    // once the text is there.
    std::shared_ptr<SnapshotWait> request(std::uint64_t from, Taken taken, std::function<void()> ready);

    // Texts built so far (each shared by every session that waited for it).
    [[nodiscard]] std::uint64_t built() const noexcept { return built_.load(std::memory_order_relaxed); }

private:
    struct Build {
        bool started = false;
        std::uint64_t covers = 0;  // set when started
        std::vector<std::shared_ptr<SnapshotWait>> waits;
    };

    // Takes the copy and writes the text of `build`, then ends its waits.
    void run(const std::shared_ptr<Build>& build);

    AppState app_;
    asio::any_io_executor pool_;
    std::function<void()> before_text_;
    std::atomic<std::uint64_t> built_{0};

    std::mutex mutex_;
    std::shared_ptr<Build> queued_;                 // not started yet; guarded by mutex_
    std::vector<std::shared_ptr<Build>> running_;   // guarded by mutex_
    // The newest text built, while any session still holds it (a text kept
    // for nobody would hold a whole session's worth of memory for good),
    // and what it covers; guarded by mutex_.
    std::weak_ptr<const EventBody> kept_;
    std::uint64_t kept_covers_ = 0;
};

}  // namespace kv::server::net
