// The life of the process's JACK clients, the streams' client
// (jack_host.cpp) and the MIDI ports' alike: opened and closed under one
// lock, asked again while a busy server refuses them, activated once, their
// callbacks released by their owner, then closed, or kept open and watched
// where closing could fault.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

struct _jack_client;  // libjack's jack_client_t

namespace kv::platform {

// libjack deadlocks when two threads open or close clients at the same time,
// so every client open and close in the process (audio and MIDI alike) holds
// this one lock.
[[nodiscard]] std::mutex& jack_client_lifecycle_mutex();

// What one try of a JACK call gave: done, refused by a running server, no
// server to ask (the client library could not reach its socket), or a
// failure that asking again cannot mend (a port that does not exist).
enum class JackTry { Done, Refused, Absent, Failed };

// jack2 gives each thread a new client starts (its notification listener,
// its process thread) about a second to run, and fails jack_client_open or
// jack_activate when one has not: on a loaded machine a running server
// refuses so for seconds. Tries `attempt` again, with pauses growing to half
// a second, until it is done or `within` has passed; `absent_tries` answers
// that no server runs, or one Failed, end it sooner. True once done.
[[nodiscard]] bool retry_jack_refusals(const std::function<JackTry()>& attempt, std::chrono::milliseconds within,
                                       int absent_tries);

// How long the engine's clients keep asking a server that refuses them.
inline constexpr std::chrono::seconds kJackRefusalPatience{15};

// How long one request to the server (a client open, an activation) may
// keep its caller waiting. A refusal comes back within about a second; on a
// loaded machine libjack has been seen not to come back at all, which left
// the stream build, and with it the engine's audio, waiting for good.
inline constexpr std::chrono::milliseconds kJackCallLimit{10000};

// How a bounded call (run_bounded_jack_call) ended: it returned in time;
// it did not and was left to go on alone; or it was not made, because one
// left so earlier has not returned yet.
enum class JackCallEnd { Done, Late, Busy };

// Runs `call` on a thread of its own and waits up to `limit` for it. Late:
// the call goes on alone and `after_late` runs on its thread once it
// returns, so both must own (by value or shared_ptr) all they touch. While
// a call left so has not returned no other is started (Busy at once): a
// server that does not answer one request answers the next no sooner, and
// every try would leave a thread behind.
[[nodiscard]] JackCallEnd run_bounded_jack_call(std::function<void()> call, std::function<void()> after_late,
                                                std::chrono::milliseconds limit = kJackCallLimit);

// The words for a call that did not end in time (Late or Busy).
[[nodiscard]] std::string jack_call_unanswered_text(JackCallEnd end);

// What a client's callbacks share with the client's owner. libjack calls a
// client until it is closed, and a client whose server is gone or late is
// not closed at once (see keep_open_jack_client): the block its callbacks
// are given lives in a shared_ptr that outlives the owner, and this part
// of it tells them the owner has gone.
struct JackCallbackLife {
    std::atomic<bool> notice{false};        // the server announced its end
    std::atomic<bool> released{false};      // the owner has gone: callbacks return at once
    std::atomic<std::uint64_t> calls{0};    // process calls begun
    std::atomic<std::uint64_t> ended{0};    // process calls ended
};

// One process callback's stay, counted; owner_present() false once the
// owner has released its callbacks (nothing of the owner may be touched).
class JackProcessCall {
 public:
    explicit JackProcessCall(JackCallbackLife& life) noexcept : life_(life) {
        life_.calls.fetch_add(1, std::memory_order_seq_cst);
        owner_ = !life_.released.load(std::memory_order_seq_cst);
    }
    ~JackProcessCall() { life_.ended.fetch_add(1, std::memory_order_seq_cst); }
    JackProcessCall(const JackProcessCall&) = delete;
    JackProcessCall& operator=(const JackProcessCall&) = delete;
    [[nodiscard]] bool owner_present() const noexcept { return owner_; }

 private:
    JackCallbackLife& life_;
    bool owner_ = false;
};

// The owner's last word to its callbacks: from now on they return at once.
// Waits for a process call under way, which runs only the owner's own
// real-time code and so always ends.
void release_jack_callbacks(JackCallbackLife& life);

// An active client of a live server is called every period (at most a few
// hundred milliseconds): none for this long means its server is gone, or
// too late to be told apart from gone.
inline constexpr std::chrono::milliseconds kJackCallsStopAfter{3000};

// Whether a process call begins within `within`: an active client of a
// live server is called every period. Waits for at most that long.
[[nodiscard]] bool jack_calls_continue(const JackCallbackLife& life, std::chrono::milliseconds within);

// A shutdown callback: libjack's thread, possibly cancelled while this
// runs, or a signal handler: the flag only.
inline void note_jack_shutdown(JackCallbackLife& life) noexcept {
    life.notice.store(true, std::memory_order_release);
}

// One client's activation. jack_activate starts the process thread and fails
// when it has not run within about a second; the thread still starts later,
// and a second jack_activate on the same client would start another. A
// refused client is therefore replaced by a fresh one, but only once its
// late thread has started (it then waits for cycles that never come):
// closing the client sooner frees what that thread reads, so one whose
// thread never shows up is left open (keep_open_jack_client).
class JackActivation {
 public:
    JackActivation() = default;
    JackActivation(const JackActivation&) = delete;
    JackActivation& operator=(const JackActivation&) = delete;

    // jack_activate on `client`, its threads watched (set before any other
    // jack_set_thread_init_callback).
    JackTry activate(_jack_client* client);
    // After a refusal: the late thread has started, the client may close.
    [[nodiscard]] bool may_close() const noexcept { return state_->load(std::memory_order_acquire) != kRefused; }
    // What the client's thread-start callback reports to: a client left
    // open keeps it.
    [[nodiscard]] std::shared_ptr<void> thread_watch() const { return state_; }

 private:
    static void thread_started(void* arg);
    static constexpr std::uint8_t kAsked = 0;    // no refusal outstanding
    static constexpr std::uint8_t kRefused = 1;  // refused, its thread not started yet
    static constexpr std::uint8_t kLate = 2;     // refused, its thread started since
    std::shared_ptr<std::atomic<std::uint8_t>> state_ = std::make_shared<std::atomic<std::uint8_t>>(kAsked);
};

// A client its owner cannot close now: one whose server announced its end
// (libjack faults closing a client of a dead server), one whose server ran
// no cycle for a while (dead without a word, or only late on a loaded
// machine), or one whose refused activation may still start its process
// thread. Its owner has released its callbacks; `life` (an alias into the
// block the callbacks were given) and the activation's thread watch are
// kept as long as the client. While its server has not announced its end,
// a watcher looks at its process calls: once cycles run again (the server
// was only late), the client is deactivated and closed and what it kept
// is freed. Otherwise it stays open, once per lost server.
void keep_open_jack_client(_jack_client* client, std::shared_ptr<JackCallbackLife> life,
                           const JackActivation& activation);

// An owner's last word to a client it opened: releases the callbacks, then
// deactivates and closes the client (deactivating first: no callback runs
// after it returns, and the ports go with the client, never unregistered
// while libjack's threads may walk the port list), unless its server
// announced its end or, `active`, no longer calls it: then it is kept open
// (keep_open_jack_client).
void close_jack_client(_jack_client* client, bool active, const std::shared_ptr<JackCallbackLife>& life,
                       const JackActivation& activation);

// How many clients kept open are still watched for cycles.
[[nodiscard]] std::size_t jack_clients_watched();

// Before a try that opens `client` anew: a client left by a refused try is
// closed once its late process thread has started (Refused while it has
// not, to be asked again). Call under jack_client_lifecycle_mutex.
[[nodiscard]] JackTry close_refused_client(_jack_client*& client, const JackActivation& activation);

// Opens `client` by `try_open`, asked again while a running server refuses
// (retry_jack_refusals, kJackRefusalPatience, three answers of no server).
// When it gives up, a client whose process thread may still start is
// released and kept open (keep_open_jack_client) and `client` cleared.
// True once open.
[[nodiscard]] bool open_refusing_client(const std::function<JackTry()>& try_open, _jack_client*& client,
                                        JackActivation& activation, const std::shared_ptr<JackCallbackLife>& life);

}  // namespace kv::platform
