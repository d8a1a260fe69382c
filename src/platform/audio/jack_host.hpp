// The low-latency host "JACK": present while a JACK server runs. Its one
// "driver" is the running server; the server owns the sample rate and the
// block size; channel names are the server's physical port names. A server
// that shuts down while a stream runs makes its streams report themselves
// lost (AudioStream::lost); the supervising thread then drops them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/audio/audio_device.hpp"

struct _jack_client;  // libjack's jack_client_t

namespace kv::platform {

inline constexpr const char* kJackHostId = "JACK";

// The host when a JACK server answers (never starts one), else null.
[[nodiscard]] std::shared_ptr<AudioHostApi> make_jack_host_if_running();

// libjack deadlocks when two threads open or close clients at the same time,
// so every client open and close in the process (audio and MIDI alike) holds
// this one lock.
[[nodiscard]] std::mutex& jack_client_lifecycle_mutex();

// Whether a JACK server answers now (never starts one).
[[nodiscard]] bool jack_server_running();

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

// One client's activation. jack_activate starts the process thread and fails
// when it has not run within about a second; the thread still starts later,
// and a second jack_activate on the same client would start another. A
// refused client is therefore replaced by a fresh one, but only once its
// late thread has started (it then waits for cycles that never come):
// closing the client sooner frees what that thread reads, so one whose
// thread never shows up is left open.
class JackActivation {
 public:
    JackActivation() = default;
    JackActivation(const JackActivation&) = delete;
    JackActivation& operator=(const JackActivation&) = delete;
    ~JackActivation() {
        if (!abandoned_) delete state_;
    }

    // jack_activate on `client`, its threads watched (set before any other
    // jack_set_thread_init_callback).
    JackTry activate(_jack_client* client);
    // After a refusal: the late thread has started, the client may close.
    [[nodiscard]] bool may_close() const noexcept { return state_->load(std::memory_order_acquire) != kRefused; }
    // The refused client is left open: its late thread keeps the few bytes
    // it reports its start to after this object has gone.
    void abandon() noexcept { abandoned_ = true; }

 private:
    static void thread_started(void* arg);
    static constexpr std::uint8_t kAsked = 0;    // no refusal outstanding
    static constexpr std::uint8_t kRefused = 1;  // refused, its thread not started yet
    static constexpr std::uint8_t kLate = 2;     // refused, its thread started since
    std::atomic<std::uint8_t>* state_ = new std::atomic<std::uint8_t>(kAsked);
    bool abandoned_ = false;
};

// Leaves a client whose activation was refused and whose process thread has
// not started open for good (see JackActivation): nothing of its owner is
// called back any more.
void abandon_refused_client(_jack_client* client, JackActivation& activation);

// Before a try that opens `client` anew: a client left by a refused try is
// closed once its late process thread has started (Refused while it has
// not, to be asked again). Call under jack_client_lifecycle_mutex.
[[nodiscard]] JackTry close_refused_client(_jack_client*& client, const JackActivation& activation);

// Opens `client` by `try_open`, asked again while a running server refuses
// (retry_jack_refusals, kJackRefusalPatience, three answers of no server).
// When it gives up, a client whose process thread may still start is left
// open for good (abandon_refused_client) and `client` cleared. True once
// open.
[[nodiscard]] bool open_refusing_client(const std::function<JackTry()>& try_open, _jack_client*& client,
                                        JackActivation& activation);

}  // namespace kv::platform
