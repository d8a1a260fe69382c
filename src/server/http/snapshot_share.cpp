/*
 * Builds snapshot texts and hands each to all the sessions waiting for it. A request is met by the
 * kept text, joins a running build, or joins the one queued build, which it creates if there is
 * none. run() moves that build from queued to running, copies the session, writes the text without
 * holding the mutex, and then ends the waits.
 */
#include "server/http/snapshot_share.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/post.hpp>

#include "server/dispatch/dispatcher.hpp"
#include "server/dispatch/session_copy.hpp"

namespace kv::server::net {

std::shared_ptr<SnapshotWait> SnapshotShare::request(std::uint64_t from, Taken taken, std::function<void()> ready) {
    auto wait = std::make_shared<SnapshotWait>(std::move(ready));
    std::shared_ptr<Build> fresh;
    {
        std::lock_guard lock(mutex_);
        if (taken == Taken::AnyCovering) {
            // Locking the weak pointer takes a share of the text, so it cannot vanish between the
            // test and its use. With `from` 120, a text covering 120 or 125 serves and one
            // covering 118 does not. `ready` is not called on this path; the caller sees done()
            // instead.
            if (EventText kept(kept_.lock()); kept && kept_covers_ >= from) {
                wait->text = std::move(kept);
                wait->done_flag.store(true, std::memory_order_release);
                return wait;
            }
            const auto covering = std::ranges::find_if(running_, [&](const auto& b) { return b->covers >= from; });
            if (covering != running_.end()) {
                (*covering)->waits.push_back(wait);
                return wait;
            }
        }
        // A build not started yet copies the session after this request.
        if (!queued_) {
            queued_ = std::make_shared<Build>();
            fresh = queued_;
        }
        queued_->waits.push_back(wait);
    }
    // Started only after the mutex is released: without a pool run() executes right here and locks
    // the same mutex. `ready` has then already run when request() returns.
    if (fresh) {
        if (pool_) {
            asio::post(pool_, [self = shared_from_this(), fresh] { self->run(fresh); });
        } else {
            run(fresh);
        }
    }
    return wait;
}

void SnapshotShare::run(const std::shared_ptr<Build>& build) {
    {
        std::lock_guard lock(mutex_);
        // From here on a greeting can no longer join this build, whose copy may predate it, and
        // starts a new one.
        if (queued_ == build) queued_.reset();
        build->started = true;
        // Read before the copy: every event numbered below is in it.
        build->covers = app_.event_tx.next_sequence();
        running_.push_back(build);
    }
    EventText text;
    std::exception_ptr failure;
    try {
        const SessionCopy copy = copy_session(app_);
        if (before_text_) before_text_();
        text = make_event_text(snapshot_event_text(copy));
    } catch (...) {
        // Caught so that the waits below still end, with an empty text and the failure set.
        failure = std::current_exception();
    }
    std::vector<std::shared_ptr<SnapshotWait>> waits;
    {
        std::lock_guard lock(mutex_);
        std::erase(running_, build);
        // Builds can finish out of order: one covering 125 does not displace a kept text covering
        // 130 while a session still holds that.
        if (text && (kept_.expired() || build->covers >= kept_covers_)) {
            kept_ = text.body();
            kept_covers_ = build->covers;
        }
        waits = std::move(build->waits);
    }
    built_.fetch_add(1, std::memory_order_relaxed);
    // Done outside the mutex, so `ready` may call request() again. The release store comes after
    // text and failure, so whoever sees done() true can read both.
    for (const auto& wait : waits) {
        wait->text = text;
        wait->failure = failure;
        wait->done_flag.store(true, std::memory_order_release);
        if (wait->ready) wait->ready();
    }
}

}  // namespace kv::server::net
