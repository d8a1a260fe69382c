#include "audio/instruments/midi_out.hpp"

#include <array>
#include <chrono>
#include <string>

#include "core/log/log.hpp"
#include "platform/midi_ports.hpp"

namespace kv::audio {

bool send_midi_bytes(const MidiOutSender& tx, std::uint16_t port, std::uint8_t status, std::uint8_t data1,
                     std::uint8_t data2) noexcept {
    return tx.try_send(make_midi_out_message(port, status, data1, data2, midi_short_length(status))).has_value();
}

void send_midi_out_control(const kv::core::UnboundedSender<MidiOutControl>& control,
                           const MidiOutSender& messages, MidiOutControl command) {
    if (!control.send(std::move(command))) return;  // the thread has gone: dropped
    (void)messages.try_send(MidiOutMessage{});
}

MidiOutputOpener system_midi_output_opener() {
    return [](std::string_view name) -> std::unique_ptr<platform::MidiOutputConnection> {
        auto opened = platform::open_midi_output(name);
        if (!opened) {
            // What the track sends to it goes nowhere: said once, here.
            core::logger(core::LogTarget::Audio).warn("MIDI output '{}' could not be opened: {}", name, opened.error());
            return nullptr;
        }
        return std::move(*opened);
    };
}

std::vector<std::vector<std::uint8_t>> sysex_runs(const std::vector<std::uint8_t>& bytes) {
    std::vector<std::vector<std::uint8_t>> runs;
    std::vector<std::uint8_t> run;
    bool inside = false;
    for (const std::uint8_t b : bytes) {
        if (b == 0xF0) {
            run.assign(1, b);
            inside = true;
        } else if (inside) {
            run.push_back(b);
            if (b == 0xF7) {
                runs.push_back(std::move(run));
                run.clear();
                inside = false;
            }
        }
    }
    return runs;
}

namespace {

using Slots = std::vector<std::unique_ptr<platform::MidiOutputConnection>>;

platform::MidiOutputConnection* slot_at(Slots& slots, std::uint16_t port) {
    return port < slots.size() ? slots[port].get() : nullptr;
}

void apply_control(Slots& slots, MidiOutControl& c, const MidiOutputOpener& opener) {
    switch (c.kind) {
        case MidiOutControl::Kind::Open: {
            if (slots.size() <= c.port) slots.resize(std::size_t{c.port} + 1);
            if (slots[c.port]) return;  // a second open keeps the first connection
            const std::string name(c.bytes.begin(), c.bytes.end());
            if (opener) slots[c.port] = opener(name);
            return;
        }
        case MidiOutControl::Kind::Sysex: {
            platform::MidiOutputConnection* out = slot_at(slots, c.port);
            if (out == nullptr || c.bytes.empty()) return;
            for (const auto& run : sysex_runs(c.bytes)) out->send(run);
            return;
        }
    }
}

void apply_message(Slots& slots, MidiOutMessage m) {
    if (midi_out_length(m) == 0) return;  // a wake-up for port commands
    platform::MidiOutputConnection* out = slot_at(slots, midi_out_port(m));
    if (out == nullptr) return;
    const std::array<std::uint8_t, 3> bytes{midi_out_byte(m, 0), midi_out_byte(m, 1), midi_out_byte(m, 2)};
    const std::size_t length = midi_out_length(m) < 3 ? 2 : 3;
    out->send(std::span<const std::uint8_t>(bytes.data(), length));
}

}  // namespace

void run_midi_out_thread(kv::core::BoundedReceiver<MidiOutMessage> messages,
                         kv::core::UnboundedReceiver<MidiOutControl> control, MidiOutputOpener opener) {
    using kv::core::TryRecvError;
    // The message channel is the one the audio thread fills, so the thread
    // sleeps on it; port commands are rare and ring it with an empty message
    // (send_midi_out_control), so an idle engine never wakes this thread.
    constexpr auto kIdleWait = std::chrono::hours(1);
    Slots slots;
    // A control channel without senders is only no longer read: the thread
    // ends when the message channel has none, after its last message, so
    // nothing sent before the end is lost.
    bool control_open = true;
    const auto drain_control = [&]() {
        while (control_open) {
            auto c = control.try_recv();
            if (!c) {
                control_open = c.error() != TryRecvError::Disconnected;
                return;
            }
            apply_control(slots, *c, opener);
        }
    };
    for (;;) {
        drain_control();
        auto m = messages.recv_timeout(kIdleWait);
        if (!m) {
            if (m.error() == TryRecvError::Disconnected) {
                // Port commands sent after the last message, before the
                // end, still reach their ports.
                drain_control();
                break;
            }
            continue;
        }
        // A sender that opened a port and then sent to it finds it open.
        drain_control();
        apply_message(slots, *m);
        while (auto more = messages.try_recv()) apply_message(slots, *more);
    }
    // Dropping a connection resets and closes its port.
    slots.clear();
}

}  // namespace kv::audio
