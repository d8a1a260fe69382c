// A JACK MIDI client of a test's own with one port: a sender (a keyboard)
// or a receiver (an external synth).
//
// It never unregisters its port while active: libjack's notification thread
// walks the client's port list without a lock whenever the graph's latency
// changes (another client coming or going), so unregistering a port then can
// crash the whole test process. Closing deactivates first and lets the
// server drop the port with the client.
#pragma once

#include <jack/jack.h>
#include <jack/midiport.h>
#include <jack/ringbuffer.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <span>
#include <string>

namespace kv::testing {

class JackMidiPeer {
 public:
    enum class Direction { Send, Receive };
    // Called on JACK's process thread for each received message, except the
    // clock, time-code and active-sensing bytes a keyboard interleaves.
    using OnMessage = std::function<void(std::span<const std::uint8_t>)>;

    JackMidiPeer(const std::string& client, const std::string& port, Direction direction, OnMessage on = {})
        : direction_(direction), on_message_(std::move(on)) {
        jack_status_t status{};
        client_ = jack_client_open(client.c_str(), JackNoStartServer, &status);
        if (client_ == nullptr) {
            failure_ = "jack_client_open failed, status " + std::to_string(static_cast<unsigned>(status));
            return;
        }
        const unsigned long flags = direction == Direction::Send ? JackPortIsOutput : JackPortIsInput;
        port_ = jack_port_register(client_, port.c_str(), JACK_DEFAULT_MIDI_TYPE, flags, 0);
        outgoing_ = jack_ringbuffer_create(1 << 16);
        if (port_ == nullptr || outgoing_ == nullptr) {
            failure_ = port_ == nullptr ? "jack_port_register failed" : "no ring buffer";
        } else if (jack_set_process_callback(client_, &process, this) != 0) {
            failure_ = "jack_set_process_callback failed";
        } else if (jack_activate(client_) != 0) {
            failure_ = "jack_activate failed";
        }
        if (!failure_.empty()) {
            close();
            return;
        }
        ok_ = true;
    }
    ~JackMidiPeer() { close(); }
    JackMidiPeer(const JackMidiPeer&) = delete;
    JackMidiPeer& operator=(const JackMidiPeer&) = delete;

    [[nodiscard]] bool ok() const { return ok_; }
    // Which step failed when !ok().
    [[nodiscard]] const std::string& failure() const { return failure_; }

    // Queues one complete message for the next period in which the port is
    // connected; false when the queue is full or the peer receives.
    bool send(std::span<const std::uint8_t> message) {
        if (!ok_ || direction_ != Direction::Send || message.empty()) return false;
        const auto size = static_cast<std::uint32_t>(message.size());
        if (jack_ringbuffer_write_space(outgoing_) < sizeof size + size) return false;
        jack_ringbuffer_write(outgoing_, reinterpret_cast<const char*>(&size), sizeof size);
        jack_ringbuffer_write(outgoing_, reinterpret_cast<const char*>(message.data()), size);
        return true;
    }

 private:
    static int process(jack_nframes_t frames, void* self) {
        static_cast<JackMidiPeer*>(self)->process_period(frames);
        return 0;
    }

    void process_period(jack_nframes_t frames) {
        void* buffer = jack_port_get_buffer(port_, frames);
        if (direction_ == Direction::Receive) {
            const jack_nframes_t count = jack_midi_get_event_count(buffer);
            for (jack_nframes_t i = 0; i < count; ++i) {
                jack_midi_event_t event{};
                if (jack_midi_event_get(&event, buffer, i) != 0 || event.size == 0) continue;
                const std::uint8_t status = event.buffer[0];
                if (status == 0xF1 || status == 0xF8 || status == 0xFE) continue;
                if (on_message_) on_message_({event.buffer, event.size});
            }
            return;
        }
        jack_midi_clear_buffer(buffer);
        // A connection made a moment ago may not be in the graph that runs
        // yet, and what this cycle writes would reach nobody: the queue
        // waits for it, as a key pressed before the cable is in would not
        // count. jack_port_connected reads the running graph.
        if (jack_port_connected(port_) == 0) return;
        std::uint32_t size = 0;
        while (jack_ringbuffer_read_space(outgoing_) >= sizeof size) {
            jack_ringbuffer_peek(outgoing_, reinterpret_cast<char*>(&size), sizeof size);
            if (jack_ringbuffer_read_space(outgoing_) < sizeof size + size) break;
            jack_midi_data_t* slot = jack_midi_event_reserve(buffer, 0, size);
            if (slot == nullptr) break;  // the period's buffer is full: the rest goes next period
            jack_ringbuffer_read_advance(outgoing_, sizeof size);
            jack_ringbuffer_read(outgoing_, reinterpret_cast<char*>(slot), size);
        }
    }

    void close() {
        if (client_ != nullptr) {
            jack_deactivate(client_);
            jack_client_close(client_);
            client_ = nullptr;
        }
        if (outgoing_ != nullptr) {
            jack_ringbuffer_free(outgoing_);
            outgoing_ = nullptr;
        }
        ok_ = false;
    }

    Direction direction_;
    OnMessage on_message_;
    jack_client_t* client_ = nullptr;
    jack_port_t* port_ = nullptr;
    jack_ringbuffer_t* outgoing_ = nullptr;
    bool ok_ = false;
    std::string failure_;
};

}  // namespace kv::testing
