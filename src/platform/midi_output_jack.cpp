#include "platform/midi_output_jack.hpp"

#include <jack/jack.h>
#include <jack/midiport.h>
#include <jack/ringbuffer.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/audio/jack_host.hpp"

namespace kv::platform {

namespace {

constexpr const char* kOutputClientName = "kv-engine";
// Room for a few thousand short messages or a large system-exclusive dump
// between two cycles; a sender that finds it full waits for room.
constexpr std::size_t kRingBytes = std::size_t{1} << 16;
// How long a waiting sender or close tolerates a ring that does not move:
// far beyond any cycle of a loaded machine, short enough that a dead server
// does not hold the engine's MIDI thread for long.
constexpr auto kNoProgressLimit = std::chrono::seconds(2);
constexpr auto kPollStep = std::chrono::microseconds(500);

using Length = std::uint32_t;

// What the output's callbacks reach: a block of its own, which a client
// left open keeps (keep_open_jack_client), ring included.
struct JackMidiOutputCore {
    JackMidiOutputCore() = default;
    JackMidiOutputCore(const JackMidiOutputCore&) = delete;
    JackMidiOutputCore& operator=(const JackMidiOutputCore&) = delete;
    ~JackMidiOutputCore() {
        if (ring != nullptr) jack_ringbuffer_free(ring);
    }
    JackCallbackLife life;
    jack_port_t* port = nullptr;
    jack_ringbuffer_t* ring = nullptr;
    bool reached_peer = false;  // the process thread only
    std::atomic<std::uint64_t> bytes_out{0};
    std::atomic<std::uint64_t> cycles_done{0};
};

class JackMidiOutput final : public MidiOutputConnection {
public:
    JackMidiOutput() = default;
    JackMidiOutput(const JackMidiOutput&) = delete;
    JackMidiOutput& operator=(const JackMidiOutput&) = delete;

    ~JackMidiOutput() override {
        if (client_ == nullptr) return;  // never opened, or kept open already
        if (opened_ && !server_gone()) {
            // The system's reset: every note off on every channel.
            for (std::uint8_t ch = 0; ch < 16; ++ch) {
                const std::array<std::uint8_t, 3> off{static_cast<std::uint8_t>(0xB0 | ch), 123, 0};
                send(off);
            }
            wait_until_delivered();
        }
        // A client whose server went away is kept open (libjack faults
        // closing it), and so is the ring its process thread may use.
        close_jack_client(client_, active_, life(), activation_);
    }

    // A running server may refuse the client, or its activation, for
    // seconds on a loaded machine (see retry_jack_refusals): asked again.
    std::expected<void, std::string> open(std::string_view target) {
        std::string failure = "no JACK server runs";
        if (!open_refusing_client([&] { return try_open(target, failure); }, client_, activation_, life())) {
            return std::unexpected(std::move(failure));
        }
        opened_ = true;
        return {};
    }

    void send(std::span<const std::uint8_t> bytes) override {
        if (bytes.empty() || !opened_ || server_gone()) return;
        const std::size_t need = sizeof(Length) + bytes.size();
        if (need > kRingBytes - 1) return;  // larger than the ring could ever hold
        const auto has_room = [&] { return jack_ringbuffer_write_space(core_->ring) >= need; };
        // The process cycle empties the ring; a full ring is waited out.
        // After one wait gave up, later senders do not wait again until the
        // ring moves: a stuck connection costs the bound once, not per message.
        if (stalled_at_ && *stalled_at_ != core_->bytes_out.load(std::memory_order_acquire)) stalled_at_.reset();
        if (stalled_at_ ? !has_room() : !wait_while_moving(has_room)) {
            if (!stalled_at_) stalled_at_ = core_->bytes_out.load(std::memory_order_acquire);
            return;
        }
        const auto length = static_cast<Length>(bytes.size());
        jack_ringbuffer_write(core_->ring, reinterpret_cast<const char*>(&length), sizeof length);
        jack_ringbuffer_write(core_->ring, reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }

private:
    [[nodiscard]] std::shared_ptr<JackCallbackLife> life() const { return {core_, &core_->life}; }
    [[nodiscard]] bool server_gone() const noexcept { return core_->life.notice.load(std::memory_order_acquire); }

    JackTry try_open(std::string_view target, std::string& failure) {
        std::lock_guard lock(jack_client_lifecycle_mutex());
        // jack_activate was refused: its process thread starts late, and
        // closing the client before then would free what it reads.
        if (close_refused_client(client_, activation_) == JackTry::Refused) return JackTry::Refused;
        active_ = false;
        core_->port = nullptr;
        jack_status_t status{};
        client_ = jack_client_open(kOutputClientName, JackNoStartServer, &status);
        if (client_ == nullptr) {
            failure = "no JACK server runs";
            return (status & JackServerFailed) != 0 ? JackTry::Absent : JackTry::Refused;
        }
        if (!input_port_exists(target)) {
            failure = "invalid port";
            return JackTry::Failed;
        }
        if (core_->ring == nullptr) core_->ring = jack_ringbuffer_create(kRingBytes);
        core_->port = jack_port_register(client_, "out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
        if (core_->ring == nullptr || core_->port == nullptr) {
            failure = "JACK refused to register the MIDI output port";
            return JackTry::Failed;
        }
        jack_set_process_callback(client_, &JackMidiOutput::process, core_.get());
        jack_on_info_shutdown(client_, &JackMidiOutput::shutdown, core_.get());
        if (activation_.activate(client_) != JackTry::Done) {
            failure = "JACK refused to activate the client";
            return JackTry::Refused;
        }
        active_ = true;
        const std::string target_name(target);
        if (jack_connect(client_, jack_port_name(core_->port), target_name.c_str()) != 0) {
            failure = "JACK refused to connect to " + target_name;
            return JackTry::Failed;
        }
        return JackTry::Done;
    }

    bool input_port_exists(std::string_view target) {
        const char** ports = jack_get_ports(client_, nullptr, JACK_DEFAULT_MIDI_TYPE, JackPortIsInput);
        if (ports == nullptr) return false;
        bool found = false;
        for (const char** p = ports; *p != nullptr && !found; ++p) found = target == *p;
        jack_free(static_cast<void*>(ports));
        return found;
    }

    // Waits until `done` holds. Gives up when neither the ring's reader nor
    // the process cycles moved for kNoProgressLimit, or the server left.
    template <class Done>
    bool wait_while_moving(Done done) {
        std::uint64_t seen_bytes = core_->bytes_out.load(std::memory_order_acquire);
        std::uint64_t seen_cycles = core_->cycles_done.load(std::memory_order_acquire);
        auto last_move = std::chrono::steady_clock::now();
        while (!done()) {
            if (server_gone()) return false;
            std::this_thread::sleep_for(kPollStep);
            const std::uint64_t b = core_->bytes_out.load(std::memory_order_acquire);
            const std::uint64_t c = core_->cycles_done.load(std::memory_order_acquire);
            const auto now = std::chrono::steady_clock::now();
            // Cycles alone count as movement only while the ring is empty:
            // a cycle that holds everything back (no connection) is no
            // progress for a waiting sender.
            const bool moved = b != seen_bytes || (c != seen_cycles && jack_ringbuffer_read_space(core_->ring) == 0);
            if (moved) {
                last_move = now;
            } else if (now - last_move >= kNoProgressLimit) {
                return false;
            }
            seen_bytes = b;
            seen_cycles = c;
        }
        return true;
    }

    // Every queued message written into a cycle, and that cycle over for
    // every client: the receiver runs in the same cycle after this client,
    // so one further completed cycle of ours means it has read them.
    void wait_until_delivered() {
        if (!wait_while_moving([&] { return jack_ringbuffer_read_space(core_->ring) == 0; })) return;
        // The cycle that took the last message may still be running: it
        // ends as the next count at the latest, and the one after is wholly
        // later.
        const std::uint64_t drained_at = core_->cycles_done.load(std::memory_order_acquire);
        (void)wait_while_moving([&] { return core_->cycles_done.load(std::memory_order_acquire) >= drained_at + 2; });
    }

    static int process(jack_nframes_t frames, void* arg) {
        auto* core = static_cast<JackMidiOutputCore*>(arg);
        const JackProcessCall call(core->life);
        if (!call.owner_present() || core->life.notice.load(std::memory_order_acquire)) return 0;
        write_queued_rt(*core, frames);
        core->cycles_done.fetch_add(1, std::memory_order_release);
        return 0;
    }

    // JACK's process thread: no lock, no allocation. jack_port_connected
    // reads the running graph's state without waiting on this thread.
    static void write_queued_rt(JackMidiOutputCore& core, jack_nframes_t frames) noexcept {
        void* buffer = jack_port_get_buffer(core.port, frames);
        jack_midi_clear_buffer(buffer);
        const bool connected = jack_port_connected(core.port) > 0;
        // Until the connection is in the graph that runs, what is written
        // here reaches nobody: keep it queued. Once it was, a connection
        // someone removed later loses what is sent, like a pulled cable.
        if (!connected && !core.reached_peer) return;
        if (connected) core.reached_peer = true;
        std::uint64_t out = 0;
        std::size_t written = 0;
        Length length = 0;
        while (jack_ringbuffer_read_space(core.ring) >= sizeof length) {
            jack_ringbuffer_peek(core.ring, reinterpret_cast<char*>(&length), sizeof length);
            if (jack_ringbuffer_read_space(core.ring) < sizeof length + length) break;  // still being written
            jack_midi_data_t* slot = connected ? jack_midi_event_reserve(buffer, 0, length) : nullptr;
            if (slot == nullptr && connected && written > 0) break;  // this cycle is full: the rest goes next
            // Either no peer, or a message larger than an empty cycle
            // holds: it can never go out, so it must not block the rest.
            jack_ringbuffer_read_advance(core.ring, sizeof length);
            if (slot != nullptr) {
                jack_ringbuffer_read(core.ring, reinterpret_cast<char*>(slot), length);
                ++written;
            } else {
                jack_ringbuffer_read_advance(core.ring, length);
            }
            out += sizeof length + length;
        }
        if (out > 0) core.bytes_out.fetch_add(out, std::memory_order_release);
    }

    static void shutdown(jack_status_t, const char*, void* arg) {
        note_jack_shutdown(static_cast<JackMidiOutputCore*>(arg)->life);
    }

    std::shared_ptr<JackMidiOutputCore> core_ = std::make_shared<JackMidiOutputCore>();
    jack_client_t* client_ = nullptr;
    bool active_ = false;  // the opening/sending thread only
    bool opened_ = false;  // connected and usable; the opening/sending thread only
    std::optional<std::uint64_t> stalled_at_;  // bytes_out when a wait gave up; sending thread only
    JackActivation activation_;  // the opening thread only
};

}  // namespace

std::expected<std::unique_ptr<MidiOutputConnection>, std::string> open_jack_midi_output(std::string_view name) {
    auto out = std::make_unique<JackMidiOutput>();
    if (auto opened = out->open(name); !opened) return std::unexpected(std::move(opened.error()));
    return out;
}

}  // namespace kv::platform
