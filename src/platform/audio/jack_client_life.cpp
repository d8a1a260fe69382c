// The JACK clients' life: the lifecycle lock, the retries of a busy
// server's refusals, activation, the callbacks' release, and the keeper of
// clients that cannot be closed yet, whose watcher thread closes one once
// its server cycles again. Apart from the streams' client (jack_host.cpp),
// since the MIDI ports' clients live by the same rules.
#include "platform/audio/jack_client_life.hpp"

#include <jack/jack.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/thread.hpp"

namespace kv::platform {

// The server thread's status query and the audio thread's enumeration at
// start-up both open clients, and so do the MIDI ports.
std::mutex& jack_client_lifecycle_mutex() {
    static std::mutex m;
    return m;
}

bool retry_jack_refusals(const std::function<JackTry()>& attempt, std::chrono::milliseconds within,
                         int absent_tries) {
    const auto until = std::chrono::steady_clock::now() + within;
    auto pause = std::chrono::milliseconds(20);
    int absent = 0;
    for (;;) {
        switch (attempt()) {
            case JackTry::Done: return true;
            case JackTry::Failed: return false;
            case JackTry::Absent:
                if (++absent >= absent_tries) return false;
                break;
            case JackTry::Refused: break;
        }
        if (std::chrono::steady_clock::now() + pause > until) return false;
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(500));
    }
}

namespace {

// Calls left to return on their own: at most one at a time.
std::atomic<bool> g_call_lingering{false};

struct BoundedCall {
    std::mutex mutex;
    std::condition_variable returned;
    bool done = false;  // guarded by mutex
    bool late = false;  // guarded by mutex: the caller has stopped waiting
};

}  // namespace

JackCallEnd run_bounded_jack_call(std::function<void()> call, std::function<void()> after_late,
                                  std::chrono::milliseconds limit) {
    if (g_call_lingering.load(std::memory_order_acquire)) return JackCallEnd::Busy;
    auto state = std::make_shared<BoundedCall>();
    const std::error_code spawned = spawn_detached_thread(
        "kv-jack-call", [state, call = std::move(call), after_late = std::move(after_late)]() mutable {
            call();
            bool late = false;
            {
                std::lock_guard lock(state->mutex);
                state->done = true;
                late = state->late;
            }
            state->returned.notify_all();
            if (late) {
                after_late();
                g_call_lingering.store(false, std::memory_order_release);
            }
        });
    if (spawned) return JackCallEnd::Busy;  // no thread to wait on: as good as not asked
    std::unique_lock lock(state->mutex);
    if (state->returned.wait_for(lock, limit, [&] { return state->done; })) return JackCallEnd::Done;
    state->late = true;
    g_call_lingering.store(true, std::memory_order_release);
    return JackCallEnd::Late;
}

std::string jack_call_unanswered_text(JackCallEnd end) {
    if (end == JackCallEnd::Late) {
        return fmt::format("the JACK server did not answer the engine within {} s", kJackCallLimit.count() / 1000);
    }
    return "the JACK server has not answered the engine's last request yet";
}

JackTry JackActivation::activate(jack_client_t* client) {
    jack_set_thread_init_callback(client, &JackActivation::thread_started, state_.get());
    state_->store(kAsked, std::memory_order_release);
    if (jack_activate(client) == 0) return JackTry::Done;
    // A thread that started before the refusal came back has moved the
    // state already: kRefused only while it has not.
    std::uint8_t asked = kAsked;
    state_->compare_exchange_strong(asked, kRefused, std::memory_order_acq_rel);
    return JackTry::Refused;
}

// The client's process thread runs this first.
void JackActivation::thread_started(void* arg) {
    auto& state = *static_cast<std::atomic<std::uint8_t>*>(arg);
    std::uint8_t refused = kRefused;
    if (!state.compare_exchange_strong(refused, kLate, std::memory_order_acq_rel)) {
        std::uint8_t asked = kAsked;
        (void)state.compare_exchange_strong(asked, kLate, std::memory_order_acq_rel);
    }
}

void release_jack_callbacks(JackCallbackLife& life) {
    life.released.store(true, std::memory_order_seq_cst);
    // A call that began before the release counts in `calls` by now (it
    // counts before it looks at the flag): wait for it to end.
    const std::uint64_t begun = life.calls.load(std::memory_order_seq_cst);
    while (life.ended.load(std::memory_order_seq_cst) < begun) {
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
}

bool jack_calls_continue(const JackCallbackLife& life, std::chrono::milliseconds within) {
    const std::uint64_t begun = life.calls.load(std::memory_order_acquire);
    const auto until = std::chrono::steady_clock::now() + within;
    while (life.calls.load(std::memory_order_acquire) == begun) {
        if (life.notice.load(std::memory_order_acquire) || std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

namespace {

// A client kept open, with what its callbacks reach.
struct KeptClient {
    jack_client_t* client = nullptr;
    std::shared_ptr<JackCallbackLife> life;
    std::shared_ptr<void> thread_watch;
    std::uint64_t calls_seen = 0;  // process calls at the last look
    int cycling_looks = 0;         // looks in a row that saw new calls
};

// The clients kept open, and the thread that watches them for cycles.
struct KeptClients {
    std::mutex mutex;
    std::vector<KeptClient> watched;  // guarded by mutex
    std::vector<KeptClient> for_good;  // guarded by mutex; never closed
    std::size_t closing = 0;           // guarded by mutex; taken from `watched`, not closed yet
    bool watcher_running = false;      // guarded by mutex
};
KeptClients& kept_clients() {
    static auto* kept = new KeptClients();  // never destroyed: libjack may call into it at exit
    return *kept;
}

// How often the watcher looks, and how many looks in a row must see
// process calls before the server counts as running again: a server on
// its way out may still run a cycle, one that runs again keeps running.
constexpr auto kKeptLookEvery = std::chrono::milliseconds(200);
constexpr int kCyclingLooksToClose = 2;

void watch_kept_clients() {
    set_current_thread_name("kv-jack-keeper");
    KeptClients& kept = kept_clients();
    for (;;) {
        std::this_thread::sleep_for(kKeptLookEvery);
        std::vector<KeptClient> to_close;
        {
            std::lock_guard lock(kept.mutex);
            for (auto it = kept.watched.begin(); it != kept.watched.end();) {
                if (it->life->notice.load(std::memory_order_acquire)) {
                    kept.for_good.push_back(std::move(*it));
                    it = kept.watched.erase(it);
                    continue;
                }
                const std::uint64_t calls = it->life->calls.load(std::memory_order_acquire);
                it->cycling_looks = calls != it->calls_seen ? it->cycling_looks + 1 : 0;
                it->calls_seen = calls;
                if (it->cycling_looks >= kCyclingLooksToClose) {
                    ++kept.closing;
                    to_close.push_back(std::move(*it));
                    it = kept.watched.erase(it);
                    continue;
                }
                ++it;
            }
            if (kept.watched.empty() && to_close.empty()) {
                kept.watcher_running = false;
                return;
            }
        }
        // Closing ends the client's threads; what they reached goes with
        // the entry afterwards.
        for (KeptClient& k : to_close) {
            {
                std::lock_guard lock(jack_client_lifecycle_mutex());
                jack_deactivate(k.client);
                jack_client_close(k.client);
            }
            std::lock_guard lock(kept.mutex);
            --kept.closing;
        }
    }
}

}  // namespace

void keep_open_jack_client(jack_client_t* client, std::shared_ptr<JackCallbackLife> life,
                           const JackActivation& activation) {
    if (client == nullptr) return;
    KeptClients& kept = kept_clients();
    KeptClient entry{client, std::move(life), activation.thread_watch(), 0, 0};
    entry.calls_seen = entry.life->calls.load(std::memory_order_acquire);
    std::lock_guard lock(kept.mutex);
    if (entry.life->notice.load(std::memory_order_acquire)) {
        kept.for_good.push_back(std::move(entry));
        return;
    }
    kept.watched.push_back(std::move(entry));
    if (!kept.watcher_running) {
        kept.watcher_running = true;
        std::thread(&watch_kept_clients).detach();
    }
}

void close_jack_client(jack_client_t* client, bool active, const std::shared_ptr<JackCallbackLife>& life,
                       const JackActivation& activation) {
    if (client == nullptr) return;
    release_jack_callbacks(*life);
    const bool server_there = !life->notice.load(std::memory_order_acquire) &&
                              (!active || jack_calls_continue(*life, kJackCallsStopAfter));
    if (!server_there) {
        keep_open_jack_client(client, life, activation);
        return;
    }
    std::lock_guard lock(jack_client_lifecycle_mutex());
    if (active) jack_deactivate(client);
    jack_client_close(client);
}

std::size_t jack_clients_watched() {
    KeptClients& kept = kept_clients();
    std::lock_guard lock(kept.mutex);
    return kept.watched.size() + kept.closing;
}

JackTry close_refused_client(jack_client_t*& client, const JackActivation& activation) {
    if (client == nullptr) return JackTry::Done;
    if (!activation.may_close()) return JackTry::Refused;
    jack_client_close(client);
    client = nullptr;
    return JackTry::Done;
}

bool open_refusing_client(const std::function<JackTry()>& try_open, jack_client_t*& client,
                          JackActivation& activation, const std::shared_ptr<JackCallbackLife>& life) {
    if (retry_jack_refusals(try_open, kJackRefusalPatience, 3)) return true;
    if (client != nullptr && !activation.may_close()) {
        release_jack_callbacks(*life);
        keep_open_jack_client(client, life, activation);
        client = nullptr;
    }
    return false;
}

}  // namespace kv::platform
