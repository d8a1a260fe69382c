#include "platform/audio/jack_host.hpp"

#include <jack/jack.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/audio/jack_client_life.hpp"
#include "platform/thread.hpp"

namespace kv::platform {

namespace {

constexpr std::size_t kMaxJackFrames = 16384;

void silent(const char*) {}

void silence_jack_once() {
    static std::once_flag once;
    std::call_once(once, [] {
        jack_set_error_function(&silent);
        jack_set_info_function(&silent);
    });
}

std::string server_name() {
    const char* env = std::getenv("JACK_DEFAULT_SERVER");
    return (env != nullptr && *env != '\0') ? env : "default";
}

std::mutex& client_lifecycle_mutex() { return jack_client_lifecycle_mutex(); }

constexpr const char* kStreamsClientName = "korvel";

// Test hook (KV_TEST_JACK_JOIN_DELAY_MS): the process's first open of the
// streams' client waits that long before it asks the server, as one whose
// answer a loaded machine holds back. Off in every normal run.
void hold_back_first_join_for_testing() {
    static std::atomic<bool> held{false};
    const char* env = std::getenv("KV_TEST_JACK_JOIN_DELAY_MS");
    if (env == nullptr || held.exchange(true)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(std::strtol(env, nullptr, 10)));
}

void close_client(jack_client_t* c);

// The server's refusal as the build reports it, with why when the server
// did not answer in time.
std::string not_let_in_text(std::optional<JackCallEnd> unanswered) {
    if (!unanswered) return std::string(kServerNotLetInYet);
    return fmt::format("{} ({})", kServerNotLetInYet, jack_call_unanswered_text(*unanswered));
}

// Opens a client, bounded (run_bounded_jack_call): a call that did not end
// in time gives no client and sets `unanswered`; a client it opens later is
// closed on its own thread.
jack_client_t* open_client(const char* name, jack_status_t& status, std::optional<JackCallEnd>& unanswered) {
    silence_jack_once();
    struct Opened {
        jack_client_t* client = nullptr;
        jack_status_t status{};
    };
    auto opened = std::make_shared<Opened>();
    const JackCallEnd end = run_bounded_jack_call(
        [opened, owned_name = std::string(name)] {
            if (owned_name == kStreamsClientName) hold_back_first_join_for_testing();
            std::lock_guard lock(client_lifecycle_mutex());
            opened->client = jack_client_open(owned_name.c_str(), JackNoStartServer, &opened->status);
        },
        [opened] {
            if (opened->client != nullptr) close_client(opened->client);
        });
    status = jack_status_t{};
    if (end != JackCallEnd::Done) {
        unanswered = end;
        return nullptr;
    }
    status = opened->status;
    return opened->client;
}

void close_now(jack_client_t* c) {
    std::lock_guard lock(client_lifecycle_mutex());
    jack_client_close(c);
}

// Closes a client that was never activated, bounded like an open: a close
// the server does not answer goes on alone. While another call lingers the
// close waits for it on a thread of its own, so no caller waits with it.
void close_client(jack_client_t* c) {
    if (run_bounded_jack_call([c] { close_now(c); }, [] {}) == JackCallEnd::Busy) {
        (void)spawn_detached_thread("kv-jack-close", [c] { close_now(c); });
    }
}

// Opens a client, asking again while a running server refuses it (see
// retry_jack_refusals); `absent_tries` answers that no server runs give up.
// Without a client, `refused` (when given) tells a server that ran but
// refused it to the end from one that was not there.
// A server that did not answer in time is not asked again here: `unanswered`
// (when given) says so, and `refused` is set.
jack_client_t* open_client_patiently(const char* name, int absent_tries, bool* refused = nullptr,
                                     std::optional<JackCallEnd>* unanswered = nullptr) {
    jack_client_t* client = nullptr;
    JackTry last = JackTry::Absent;
    std::optional<JackCallEnd> late;
    (void)retry_jack_refusals(
        [&] {
            jack_status_t status{};
            client = open_client(name, status, late);
            if (client != nullptr) return last = JackTry::Done;
            if (late) {
                last = JackTry::Refused;
                return JackTry::Failed;
            }
            return last = (status & JackServerFailed) != 0 ? JackTry::Absent : JackTry::Refused;
        },
        kJackRefusalPatience, absent_tries);
    if (refused != nullptr) *refused = client == nullptr && last == JackTry::Refused;
    if (unanswered != nullptr) *unanswered = late;
    return client;
}

// Short-lived query clients. A server that is starting may not answer its
// socket yet, so `attempts` answers that none runs are needed before it
// counts as absent; one that runs but refuses the client is asked again.
jack_client_t* open_query_client(int attempts = 3, bool* refused = nullptr) {
    return open_client_patiently("kv-query", attempts, refused);
}

std::vector<std::string> physical_ports(jack_client_t* client, bool playback) {
    std::vector<std::string> out;
    // Playback ports of the server are inputs from the client's side.
    const char** ports = jack_get_ports(client, nullptr, JACK_DEFAULT_AUDIO_TYPE,
                                        JackPortIsPhysical | (playback ? JackPortIsInput : JackPortIsOutput));
    if (ports == nullptr) return out;
    for (const char** p = ports; *p != nullptr; ++p) out.emplace_back(*p);
    jack_free(static_cast<void*>(ports));
    return out;
}

struct ServerFacts {
    std::uint32_t sample_rate = 0;
    std::uint32_t buffer_frames = 0;
    std::vector<std::string> playback;
    std::vector<std::string> capture;
};

// `attempts` 1: a presence check, answered at once when no server runs
// (and after the refusals of a running one, with `refused` set).
std::optional<ServerFacts> query_server(int attempts = 3, bool* refused = nullptr,
                                        std::optional<JackCallEnd>* unanswered = nullptr) {
    jack_client_t* c = open_client_patiently("kv-query", attempts, refused, unanswered);
    if (c == nullptr) return std::nullopt;
    ServerFacts f;
    f.sample_rate = jack_get_sample_rate(c);
    f.buffer_frames = jack_get_buffer_size(c);
    f.playback = physical_ports(c, true);
    f.capture = physical_ports(c, false);
    close_client(c);
    return f;
}

// The buffer size as both latencies, raised to the latency range of the
// first physical capture and playback port where the server reports one.
DriverLatencies port_latencies(jack_client_t* c) {
    DriverLatencies lat{static_cast<int>(jack_get_buffer_size(c)), static_cast<int>(jack_get_buffer_size(c))};
    auto port_latency = [&](const std::vector<std::string>& ports, jack_latency_callback_mode_t mode, int& out) {
        if (ports.empty()) return;
        if (jack_port_t* p = jack_port_by_name(c, ports.front().c_str())) {
            jack_latency_range_t range{};
            jack_port_get_latency_range(p, mode, &range);
            if (range.max > 0) out = static_cast<int>(range.max);
        }
    };
    port_latency(physical_ports(c, false), JackCaptureLatency, lat.input);
    port_latency(physical_ports(c, true), JackPlaybackLatency, lat.output);
    return lat;
}

// One direction of a JACK stream: its ports and interleaving buffer.
struct JackSide {
    bool output = true;
    DataCallback data;
    ErrorCallback error;
    std::vector<jack_port_t*> ports;
    std::vector<float*> port_buffers;
    std::vector<float> interleaved;
    std::atomic<bool> running{false};  // set once the side plays
};

// What the streams' client's callbacks reach: a block of its own, which a
// client left open keeps (keep_open_jack_client).
struct JackClientCore {
    JackCallbackLife life;
    std::uint32_t rate = 0;
    std::atomic<JackSide*> input{nullptr};
    std::atomic<JackSide*> output{nullptr};
    std::atomic<std::uint64_t> cycle_seq{0};  // odd while a cycle runs the sides
    std::atomic<bool> server_gone{false};     // announced, or given up on
};

// The process's JACK client on one server. Output and input streams share
// it, so capture and playback run in the same process cycle (capture first,
// then the output renders with it) and never drift against each other.
//
// When the server goes away, JACK's shutdown callback only raises a flag:
// from then on nothing calls into the client library for this client
// except the final close, which the thread that supervises the streams
// does when it drops them (it polls the flag through AudioStream::lost).
class JackClient {
 public:
    JackClient() = default;
    JackClient(const JackClient&) = delete;
    JackClient& operator=(const JackClient&) = delete;

    ~JackClient() {
        if (client_ == nullptr || abandoned_) return;  // an abandoned client is kept already
        release_jack_callbacks(core_->life);
        // Closing ends JACK's threads: no callback runs afterwards. A client
        // whose server announced its end, or ran no cycle for seconds, is
        // kept open with what its callbacks reach (libjack faults closing a
        // client of a dead server); one whose server was only late is
        // closed once its cycles run again.
        if (server_still_cycles()) {
            std::lock_guard lock(client_lifecycle_mutex());
            jack_deactivate(client_);
            jack_client_close(client_);
            return;
        }
        keep_open_jack_client(client_, life(), *activation_);
    }

    DeviceResult<void> open(std::uint32_t rate) {
        bool refused = false;
        std::optional<JackCallEnd> unanswered;
        client_ = open_client_patiently(kStreamsClientName, 3, &refused, &unanswered);
        if (client_ == nullptr) {
            return std::unexpected(refused ? not_let_in_text(unanswered)
                                           : std::string("the JACK server is not running"));
        }
        core_->rate = jack_get_sample_rate(client_);
        if (core_->rate != rate) {
            return std::unexpected("the JACK server runs at " + std::to_string(core_->rate) + " Hz, not " +
                                   std::to_string(rate) + " Hz");
        }
        set_callbacks();
        return {};
    }

    [[nodiscard]] bool server_gone() const noexcept { return core_->server_gone.load(); }

    // True once an active client's process callback has not run for
    // `quiet`: a server that dies without telling its clients leaves them
    // waiting for cycles that never come. Supervision thread only.
    [[nodiscard]] bool cycles_stopped(std::chrono::steady_clock::duration quiet) {
        const std::uint64_t seq = core_->cycle_seq.load(std::memory_order_acquire);
        const auto now = std::chrono::steady_clock::now();
        if (!activated_.load(std::memory_order_acquire) || seq != watched_seq_ || !watched_since_) {
            watched_seq_ = seq;
            watched_since_ = now;
            return false;
        }
        return now - *watched_since_ >= quiet;
    }
    // From then on nothing calls into the client library for this client.
    void give_up_on_server() noexcept { core_->server_gone.store(true, std::memory_order_release); }

    // Whether the client library may still be called for this client. A
    // killed server does not always send its shutdown notice, and libjack
    // faults when a client of a dead server unregisters its ports or closes.
    // An active client of a live server runs a cycle every period, so one
    // that sees none for kJackCallsStopAfter counts as gone (it may be only
    // late: a client left open so is watched, see keep_open_jack_client).
    // Waits for at most that long; not for the process callback.
    bool server_still_cycles() {
        if (core_->server_gone.load()) return false;
        if (!activated_.load(std::memory_order_acquire)) return true;
        // Process calls count whether or not the owner is still there.
        if (jack_calls_continue(core_->life, kJackCallsStopAfter)) return true;
        give_up_on_server();
        return false;
    }

    // The buffer size and the latency of the first physical capture and
    // playback port, read through this client: all of it is in the memory
    // the server shares with its clients, so no request goes to a server
    // that may be going away. Nothing once the server is gone.
    [[nodiscard]] std::optional<DriverLatencies> latencies() {
        std::lock_guard lock(mutex_);
        if (client_ == nullptr || abandoned_ || core_->server_gone.load()) return std::nullopt;
        return port_latencies(client_);
    }

    [[nodiscard]] bool usable_for(bool output, std::uint32_t rate) {
        std::lock_guard lock(mutex_);
        // One whose client went with a late call is of no more use.
        return client_ != nullptr && !abandoned_ && !core_->server_gone.load() && core_->rate == rate &&
               side(output).load() == nullptr;
    }

    // Registers the side's ports and makes it visible to the process
    // callback (not yet running). Non-real-time.
    DeviceResult<void> attach(JackSide& s, std::uint16_t channels) {
        std::lock_guard lock(mutex_);
        if (client_ == nullptr || abandoned_) return std::unexpected(not_let_in_text(unanswered_));
        if (side(s.output).load() != nullptr) return std::unexpected(std::string("the JACK stream is taken"));
        if (auto st = register_ports(s, channels); !st) return st;
        s.port_buffers.assign(s.ports.size(), nullptr);
        s.interleaved.assign(kMaxJackFrames * std::max<std::size_t>(channels, 1), 0.0F);
        side(s.output).store(&s, std::memory_order_seq_cst);
        return {};
    }

    // Activates the client (once) and connects the side to the server's
    // physical ports, then lets it run.
    DeviceResult<void> play(JackSide& s) {
        std::lock_guard lock(mutex_);
        if (core_->server_gone.load()) return std::unexpected(std::string("the JACK server shut down"));
        if (abandoned_) {
            return std::unexpected(unanswered_ ? not_let_in_text(unanswered_)
                                               : std::string("JACK refused to activate the client"));
        }
        if (!active_) {
            if (!activate_patiently()) {
                if (unanswered_) {
                    // The client went with the activation left running.
                    return std::unexpected(not_let_in_text(unanswered_));
                }
                // A process thread that may still start keeps its client.
                abandoned_ = refused_ && !activation_->may_close();
                if (abandoned_) {
                    release_jack_callbacks(core_->life);
                    keep_open_jack_client(client_, life(), *activation_);
                }
                // Refused for the whole wait: the server is there but slow
                // to let the client in; the next build asks again.
                return std::unexpected(refused_ ? std::string(kServerNotLetInYet)
                                                : std::string("JACK refused to activate the client"));
            }
            active_ = true;
            activated_.store(true, std::memory_order_release);
        }
        const std::vector<std::string> targets = physical_ports(client_, s.output);
        for (std::size_t c = 0; c < s.ports.size() && c < targets.size(); ++c) {
            const char* own = jack_port_name(s.ports[c]);
            if (s.output) {
                jack_connect(client_, own, targets[c].c_str());
            } else {
                jack_connect(client_, targets[c].c_str(), own);
            }
        }
        s.running.store(true, std::memory_order_release);
        return {};
    }

    // Takes the side out of the process callback, waiting for a cycle that
    // may still use it, and unregisters its ports. Non-real-time.
    void detach(JackSide& s) {
        std::lock_guard lock(mutex_);
        if (side(s.output).load() != &s) return;
        side(s.output).store(nullptr, std::memory_order_seq_cst);
        // A cycle under way runs only our own code, which never blocks: it
        // ends even when the server is judged gone meanwhile, and the side
        // must outlive it.
        const std::uint64_t seq = core_->cycle_seq.load(std::memory_order_seq_cst);
        if ((seq & 1U) != 0) {
            while (core_->cycle_seq.load(std::memory_order_seq_cst) == seq) {
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        }
        // A stall rebuild may drop the stream of a server that was killed
        // without its shutdown notice, before lost() has said so.
        if (server_still_cycles()) {
            unregister(s);
        } else {
            s.ports.clear();
        }
    }

 private:
    std::atomic<JackSide*>& side(bool output) { return output ? core_->output : core_->input; }
    [[nodiscard]] std::shared_ptr<JackCallbackLife> life() const { return {core_, &core_->life}; }

    void set_callbacks() {
        jack_set_process_callback(client_, &JackClient::process, core_.get());
        jack_on_info_shutdown(client_, &JackClient::shutdown, core_.get());
    }

    DeviceResult<void> register_ports(JackSide& s, std::size_t channels) {
        for (std::size_t c = 0; c < channels; ++c) {
            const std::string name = (s.output ? "out_" : "in_") + std::to_string(c + 1);
            jack_port_t* port = jack_port_register(client_, name.c_str(), JACK_DEFAULT_AUDIO_TYPE,
                                                   s.output ? JackPortIsOutput : JackPortIsInput, 0);
            if (port == nullptr) {
                unregister(s);
                return std::unexpected("JACK refused to register port " + name);
            }
            s.ports.push_back(port);
        }
        return {};
    }

    // A refused activation is asked again on a fresh client with the same
    // ports (see JackActivation). Guarded by mutex_; no cycle runs meanwhile.
    bool activate_patiently() {
        return retry_jack_refusals(
            [&] {
                if (refused_) {
                    if (!activation_->may_close()) return JackTry::Refused;
                    if (!reopen_with_ports()) return JackTry::Failed;
                }
                const JackTry tried = activate_bounded();
                if (tried == JackTry::Failed) return JackTry::Failed;
                refused_ = tried == JackTry::Refused;
                return refused_ ? JackTry::Refused : JackTry::Done;
            },
            kJackRefusalPatience, 1);
    }

    // One activation, bounded (run_bounded_jack_call). One that does not
    // end in time takes the client with it: its thread closes the client
    // (or keeps it open, as a refused one) once the call returns, and this
    // client is abandoned for the next build to start afresh. Failed then,
    // and when no call could be made, with unanswered_ set. Guarded by
    // mutex_.
    JackTry activate_bounded() {
        struct Activation {
            std::atomic<JackTry> tried{JackTry::Refused};
        };
        auto result = std::make_shared<Activation>();
        const JackCallEnd end = run_bounded_jack_call(
            [result, client = client_, activation = activation_] { result->tried.store(activation->activate(client)); },
            [result, client = client_, activation = activation_, life = life()] {
                release_jack_callbacks(*life);
                const bool active = result->tried.load() == JackTry::Done;
                if (!active && !activation->may_close()) {
                    keep_open_jack_client(client, life, *activation);
                } else {
                    close_jack_client(client, active, life, *activation);
                }
            });
        if (end == JackCallEnd::Done) return result->tried.load();
        unanswered_ = end;
        if (end == JackCallEnd::Late) {
            // Not a callback of it runs into the engine from now on.
            release_jack_callbacks(core_->life);
            client_ = nullptr;
            abandoned_ = true;
        }
        // Busy: never activated, the client closes with its owner.
        return JackTry::Failed;
    }

    bool reopen_with_ports() {
        close_client(client_);
        std::optional<JackCallEnd> unanswered;
        client_ = open_client_patiently(kStreamsClientName, 3, nullptr, &unanswered);
        if (unanswered) unanswered_ = unanswered;
        if (client_ == nullptr) return false;
        set_callbacks();
        for (JackSide* s : {core_->input.load(), core_->output.load()}) {
            if (s == nullptr) continue;
            const std::size_t channels = s->ports.size();
            s->ports.clear();
            if (!register_ports(*s, channels)) return false;
        }
        return true;
    }

    void unregister(JackSide& s) {
        if (client_ != nullptr && !abandoned_ && !core_->server_gone.load()) {
            for (jack_port_t* p : s.ports) jack_port_unregister(client_, p);
        }
        s.ports.clear();
    }

    static void run_side(JackSide& s, jack_nframes_t frames, std::uint32_t rate) noexcept {
        const std::size_t ch = s.ports.size();
        const std::size_t n = std::min<std::size_t>(frames, kMaxJackFrames);
        for (std::size_t c = 0; c < ch; ++c) {
            s.port_buffers[c] = static_cast<float*>(jack_port_get_buffer(s.ports[c], frames));
        }
        if (!s.running.load(std::memory_order_acquire)) {
            if (s.output) {
                for (std::size_t c = 0; c < ch; ++c) std::fill_n(s.port_buffers[c], frames, 0.0F);
            }
            return;
        }
        // The device latency: JACK's latency range of this side's ports
        // (playback for output, capture for input), as computed from the
        // connections; safe to read on the process thread.
        jack_latency_range_t range{};
        if (ch > 0) {
            jack_port_get_latency_range(s.ports[0], s.output ? JackPlaybackLatency : JackCaptureLatency, &range);
        }
        const std::int64_t latency_ns =
            static_cast<std::int64_t>(range.max) * 1'000'000'000 / std::max<std::int64_t>(rate, 1);
        StreamTiming timing;
        timing.callback = stream_now();
        timing.io = offset_instant(timing.callback, s.output ? latency_ns : -latency_ns);
        float* inter = s.interleaved.data();
        if (!s.output) {
            for (std::size_t f = 0; f < n; ++f) {
                for (std::size_t c = 0; c < ch; ++c) inter[f * ch + c] = s.port_buffers[c][f];
            }
        }
        s.data(StreamBuffer{inter, n * ch, StreamSampleType::F32}, timing);
        if (s.output) {
            for (std::size_t c = 0; c < ch; ++c) {
                float* out = s.port_buffers[c];
                for (std::size_t f = 0; f < n; ++f) out[f] = inter[f * ch + c];
                for (std::size_t f = n; f < frames; ++f) out[f] = 0.0F;
            }
        }
    }

    static int process(jack_nframes_t frames, void* arg) {
        auto* core = static_cast<JackClientCore*>(arg);
        const JackProcessCall call(core->life);
        // A server on its way out may still run a cycle: no port is touched.
        if (!call.owner_present() || core->server_gone.load(std::memory_order_acquire)) return 0;
        core->cycle_seq.fetch_add(1, std::memory_order_seq_cst);  // odd: inside
        if (JackSide* in = core->input.load(std::memory_order_seq_cst)) run_side(*in, frames, core->rate);
        if (JackSide* out = core->output.load(std::memory_order_seq_cst)) run_side(*out, frames, core->rate);
        core->cycle_seq.fetch_add(1, std::memory_order_release);
        return 0;
    }

    static void shutdown(jack_status_t, const char*, void* arg) {
        auto* core = static_cast<JackClientCore*>(arg);
        note_jack_shutdown(core->life);
        core->server_gone.store(true, std::memory_order_release);
    }

    jack_client_t* client_ = nullptr;
    std::shared_ptr<JackClientCore> core_ = std::make_shared<JackClientCore>();
    std::mutex mutex_;                 // attach, play, detach and delivery
    bool active_ = false;              // guarded by mutex_
    bool abandoned_ = false;           // guarded by mutex_ (and read once closing)
    std::atomic<bool> activated_{false};
    std::shared_ptr<JackActivation> activation_ = std::make_shared<JackActivation>();  // shared with a late call
    bool refused_ = false;  // the last activation was refused; guarded by mutex_
    std::optional<JackCallEnd> unanswered_;  // a call that did not end in time; guarded by mutex_
    std::uint64_t watched_seq_ = 0;  // supervision thread only
    std::optional<std::chrono::steady_clock::time_point> watched_since_;  // supervision thread only
};

// The process's shared clients, per server name.
struct SharedClients {
    std::mutex mutex;
    std::map<std::string, std::weak_ptr<JackClient>> by_server;  // guarded by mutex
};
SharedClients& shared_clients() {
    static auto* clients = new SharedClients();
    return *clients;
}

// The shared client of the default server while one is open and its
// server is there, else null.
std::shared_ptr<JackClient> open_shared_client() {
    SharedClients& clients = shared_clients();
    std::lock_guard lock(clients.mutex);
    const auto it = clients.by_server.find(server_name());
    std::shared_ptr<JackClient> client = it == clients.by_server.end() ? nullptr : it->second.lock();
    return client && !client->server_gone() ? client : nullptr;
}

// The shared client of the process, per server name.
DeviceResult<std::shared_ptr<JackClient>> shared_client(bool output, std::uint32_t rate) {
    SharedClients& clients = shared_clients();
    std::lock_guard lock(clients.mutex);
    std::weak_ptr<JackClient>& slot = clients.by_server[server_name()];
    auto existing = slot.lock();
    if (existing && existing->usable_for(output, rate)) return existing;
    auto fresh = std::make_shared<JackClient>();
    if (auto st = fresh->open(rate); !st) return std::unexpected(st.error());
    // A second stream of the same direction gets a client of its own; the
    // shared one stays until it is gone.
    if (!existing || existing->server_gone()) slot = fresh;
    return fresh;
}

class JackStream final : public AudioStream {
 public:
    JackStream(std::shared_ptr<JackClient> client, bool output, DataCallback data, ErrorCallback error)
        : client_(std::move(client)) {
        side_.output = output;
        side_.data = std::move(data);
        side_.error = std::move(error);
    }
    ~JackStream() override { client_->detach(side_); }

    DeviceResult<void> attach(std::uint16_t channels) { return client_->attach(side_, channels); }
    DeviceResult<void> play() override { return client_->play(side_); }
    [[nodiscard]] std::optional<std::string> lost() const override {
        if (client_->server_gone()) return std::string("the JACK server shut down");
        // The shutdown notice does not always arrive (a server killed
        // mid-cycle): cycles stopped for seconds count as the server gone.
        if (client_->cycles_stopped(kJackCallsStopAfter)) {
            client_->give_up_on_server();
            return std::string("the JACK server stopped running the engine's cycles");
        }
        return std::nullopt;
    }

 private:
    std::shared_ptr<JackClient> client_;
    JackSide side_;
};

class JackServerDevice final : public AudioDevice {
 public:
    explicit JackServerDevice(ServerFacts facts) : facts_(std::move(facts)) {}

    DeviceResult<std::string> name() const override { return server_name(); }

    DeviceResult<std::vector<ConfigRange>> supported_output_configs() const override {
        return range(facts_.playback.size());
    }
    DeviceResult<std::vector<ConfigRange>> supported_input_configs() const override {
        return range(facts_.capture.size());
    }
    DeviceResult<DeviceConfig> default_output_config() const override { return config(facts_.playback.size()); }
    DeviceResult<DeviceConfig> default_input_config() const override { return config(facts_.capture.size()); }

    DeviceResult<std::unique_ptr<AudioStream>> build_output_stream(const StreamConfig& c, StreamSampleType,
                                                                   DataCallback data, ErrorCallback error) override {
        return build(true, c, std::move(data), std::move(error));
    }
    DeviceResult<std::unique_ptr<AudioStream>> build_input_stream(const StreamConfig& c, StreamSampleType,
                                                                  DataCallback data, ErrorCallback error) override {
        return build(false, c, std::move(data), std::move(error));
    }

 private:
    std::vector<ConfigRange> range(std::size_t ports) const {
        if (ports == 0) return {};
        return {ConfigRange{static_cast<std::uint16_t>(ports), facts_.sample_rate, facts_.sample_rate,
                            BufferSizeRange{facts_.buffer_frames, facts_.buffer_frames}, SampleFormat::F32}};
    }
    DeviceResult<DeviceConfig> config(std::size_t ports) const {
        return DeviceConfig{static_cast<std::uint16_t>(ports), facts_.sample_rate,
                            BufferSizeRange{facts_.buffer_frames, facts_.buffer_frames}, SampleFormat::F32};
    }
    DeviceResult<std::unique_ptr<AudioStream>> build(bool output, const StreamConfig& c, DataCallback data,
                                                     ErrorCallback error) {
        if (c.channels == 0) return std::unexpected(std::string("the JACK server has no ports for this stream"));
        auto client = shared_client(output, c.sample_rate);
        if (!client) return std::unexpected(client.error());
        auto stream = std::make_unique<JackStream>(std::move(*client), output, std::move(data), std::move(error));
        if (auto st = stream->attach(c.channels); !st) return std::unexpected(st.error());
        return std::unique_ptr<AudioStream>(std::move(stream));
    }

    ServerFacts facts_;
};

class JackHost final : public AudioHostApi {
 public:
    // `not_let_in`: the server runs but refused the query client to the end,
    // so its facts are unknown (empty) for now.
    explicit JackHost(ServerFacts facts, bool not_let_in = false, std::optional<JackCallEnd> unanswered = {})
        : facts_(facts),
          device_(std::make_shared<JackServerDevice>(facts)),
          not_let_in_(not_let_in),
          unanswered_(unanswered) {}

    std::string id() const override { return kJackHostId; }
    bool low_latency() const override { return true; }
    DeviceResult<std::vector<std::shared_ptr<AudioDevice>>> devices() override {
        return std::vector<std::shared_ptr<AudioDevice>>{device_};
    }
    std::shared_ptr<AudioDevice> default_output_device() override { return device_; }
    std::shared_ptr<AudioDevice> default_input_device() override { return device_; }
    std::vector<std::string> driver_names() override { return {server_name()}; }
    // The channels are the server's physical ports as this host found them,
    // the ones its device's configurations were made from. These are asked
    // right after a stream starts: a query client opened then meets a server
    // that may be going away, and libjack does not always come back from
    // opening or closing a client of a server killed meanwhile.
    std::optional<ChannelCounts> channel_counts() override {
        return ChannelCounts{static_cast<int>(facts_.capture.size()), static_cast<int>(facts_.playback.size())};
    }
    std::optional<DriverChannelInfo> channel_info(int channel, bool input) override {
        const auto& ports = input ? facts_.capture : facts_.playback;
        if (channel < 0 || static_cast<std::size_t>(channel) >= ports.size()) return std::nullopt;
        std::string name = ports[static_cast<std::size_t>(channel)];
        if (name.size() > 32) name.resize(32);
        return DriverChannelInfo{name, SampleFormat::F32};
    }
    // Read through the running streams' client when there is one (see
    // above), else through a query client.
    std::optional<DriverLatencies> latencies() override {
        if (auto client = open_shared_client()) return client->latencies();
        jack_client_t* c = open_query_client();
        if (c == nullptr) return std::nullopt;
        const DriverLatencies lat = port_latencies(c);
        close_client(c);
        return lat;
    }
    // A JACK server has no driver control panel: the request is declined.
    int open_control_panel() override { return -1; }
    std::optional<std::string> not_let_in() override {
        if (!not_let_in_) return std::nullopt;
        return not_let_in_text(unanswered_);
    }

 private:
    ServerFacts facts_;
    std::shared_ptr<JackServerDevice> device_;
    bool not_let_in_ = false;
    std::optional<JackCallEnd> unanswered_;
};

}  // namespace

std::shared_ptr<AudioHostApi> make_jack_host_if_running() {
    bool refused = false;
    std::optional<JackCallEnd> unanswered;
    auto facts = query_server(1, &refused, &unanswered);
    // A server that runs but would not let the query in (or did not answer
    // it in time) is still the machine's low-latency host: listed, so a
    // build waits for it instead of settling on the system host.
    if (!facts) return refused ? std::make_shared<JackHost>(ServerFacts{}, true, unanswered) : nullptr;
    return std::make_shared<JackHost>(std::move(*facts));
}

bool jack_server_running() {
    jack_client_t* c = open_query_client(1);
    if (c == nullptr) return false;
    close_client(c);
    return true;
}

}  // namespace kv::platform
