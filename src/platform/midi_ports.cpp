/*
 * Chooses between ALSA and JACK for MIDI, lists the chosen system's ports and opens connections by
 * port name. Listing and opening each ask choose_midi_backend afresh, so the choice can change
 * between two calls when a server starts or stops. JACK requests are passed on to the engine's own
 * JACK functions; ALSA is served here through RtMidi, wrapped in RtOutput and RtInput. RtMidi
 * clients are created and closed under the process-wide lifecycle lock, a plain mutex that one
 * thread must not take twice, so the order in which locks and connections come and go matters.
 */
#include "platform/midi_ports.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <rtmidi/RtMidi.h>

#include <array>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "platform/audio/jack_host.hpp"
#include "platform/midi_output_jack.hpp"
#include "platform/midi_ports_jack.hpp"

namespace kv::platform {

namespace {

constexpr const char* kClientName = "kv-engine";
constexpr std::string_view kOwnPrefix = "kv-engine";

// RtMidi reports through exceptions and, without a callback, through
// stderr; warnings (a port that vanished, a full buffer) are dropped here.
void quiet_errors(RtMidiError::Type /*type*/, const std::string& /*text*/, void* /*user*/) {}

// Anything but Alsa maps to JACK, None included; the callers have returned for None and Jack
// before they get here.
RtMidi::Api rtmidi_api(MidiApi api) { return api == MidiApi::Alsa ? RtMidi::LINUX_ALSA : RtMidi::UNIX_JACK; }

// A probe only: the descriptor is closed at once, so a true result does not reserve the sequencer
// for the RtMidi client opened later.
bool alsa_sequencer_opens() {
    const int fd = ::open("/dev/snd/seq", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

// JACK clients open and close under the process-wide lifecycle lock; ALSA
// needs none but taking it costs nothing.
std::unique_lock<std::mutex> lifecycle_lock() { return std::unique_lock(jack_client_lifecycle_mutex()); }

// Leaves out unnamed ports and the engine's own. The test is on the prefix, so "kv-engine:out" and
// "kv-engine-2:in" are both skipped.
template <class Port>
std::vector<std::string> port_names(Port& port) {
    std::vector<std::string> names;
    const unsigned count = port.getPortCount();
    for (unsigned i = 0; i < count; ++i) {
        std::string name = port.getPortName(i);
        if (name.empty() || name.starts_with(kOwnPrefix)) continue;
        names.push_back(std::move(name));
    }
    return names;
}

// Counts over RtMidi's full numbering, without the filter of port_names, because openPort takes
// that index: a position in the listed names would be off by one for each port skipped before it.
// Of two ports with the same name the first wins.
template <class Port>
std::optional<unsigned> port_index(Port& port, std::string_view name) {
    const unsigned count = port.getPortCount();
    for (unsigned i = 0; i < count; ++i) {
        if (port.getPortName(i) == name) return i;
    }
    return std::nullopt;
}

class RtOutput final : public MidiOutputConnection {
public:
    explicit RtOutput(std::unique_ptr<RtMidiOut> port) : port_(std::move(port)) {}
    ~RtOutput() override {
        // The system's reset: every note off on every channel, then close.
        for (std::uint8_t ch = 0; ch < 16; ++ch) {
            // Control change 123 with value 0; channel index 9, for example, gives the bytes B9 7B
            // 00.
            const std::array<std::uint8_t, 3> off{static_cast<std::uint8_t>(0xB0 | ch), 123, 0};
            send(off);
        }
        // Held through port_.reset(), since destroying the RtMidi object closes its client as
        // well.
        auto lock = lifecycle_lock();
        try {
            port_->closePort();
        } catch (...) {  // NOLINT(bugprone-empty-catch): closing is best effort
        }
        port_.reset();
    }
    void send(std::span<const std::uint8_t> bytes) override {
        if (bytes.empty()) return;
        try {
            port_->sendMessage(bytes.data(), bytes.size());
        } catch (...) {  // NOLINT(bugprone-empty-catch): send failures are not reported
        }
    }

private:
    std::unique_ptr<RtMidiOut> port_;
};

class RtInput final : public MidiInputConnection {
public:
    explicit RtInput(MidiInputCallback cb) : callback_(std::move(cb)) {}
    ~RtInput() override {
        auto lock = lifecycle_lock();
        // Null when open_midi_input failed before handing the port over.
        if (!port_) return;
        try {
            port_->cancelCallback();
            port_->closePort();
        } catch (...) {  // NOLINT(bugprone-empty-catch): closing is best effort
        }
        port_.reset();
    }
    // RtMidi takes a plain function and a user pointer, which here is the RtInput. The span points
    // into RtMidi's own message, so the callback must copy what it wants to keep after returning.
    static void on_message(double /*stamp*/, std::vector<unsigned char>* message, void* user) {
        if (message == nullptr || message->empty()) return;
        auto* self = static_cast<RtInput*>(user);
        self->callback_(std::span<const std::uint8_t>(message->data(), message->size()));
    }

    MidiInputCallback callback_;
    std::unique_ptr<RtMidiIn> port_;
};

std::string unusable(MidiApi api) {
    return api == MidiApi::Alsa ? "the ALSA sequencer cannot be opened" : "no JACK server runs";
}

}  // namespace

// A forced KV_MIDI_API never falls back to the other system: if it cannot be used, the result is
// None with the reason. Values other than exactly "alsa" or "jack", such as "ALSA", are ignored,
// and ALSA is then tried before JACK.
MidiBackend choose_midi_backend() {
    if (const char* forced = std::getenv("KV_MIDI_API"); forced != nullptr && *forced != '\0') {
        const std::string_view f(forced);
        if (f == "alsa") {
            if (alsa_sequencer_opens()) return {MidiApi::Alsa, {}};
            return {MidiApi::None, "KV_MIDI_API=alsa but " + unusable(MidiApi::Alsa)};
        }
        if (f == "jack") {
            if (jack_server_running()) return {MidiApi::Jack, {}};
            return {MidiApi::None, "KV_MIDI_API=jack but " + unusable(MidiApi::Jack)};
        }
    }
    if (alsa_sequencer_opens()) return {MidiApi::Alsa, {}};
    if (jack_server_running()) return {MidiApi::Jack, {}};
    return {MidiApi::None, "no MIDI back end: /dev/snd/seq cannot be opened and no JACK server runs"};
}

MidiPortLists list_midi_ports() {
    MidiPortLists lists;
    lists.backend = choose_midi_backend();
    if (lists.backend.api == MidiApi::None) return lists;
    if (lists.backend.api == MidiApi::Jack) {
        // The server can leave between the probe and the listing, so a failure here still turns
        // the backend into None.
        if (!list_jack_midi_ports(lists.inputs, lists.outputs)) lists.backend = {MidiApi::None, unusable(MidiApi::Jack)};
        return lists;
    }
    auto lock = lifecycle_lock();
    try {
        RtMidiIn in(rtmidi_api(lists.backend.api), kClientName);
        in.setErrorCallback(&quiet_errors);
        lists.inputs = port_names(in);
        RtMidiOut out(rtmidi_api(lists.backend.api), kClientName);
        out.setErrorCallback(&quiet_errors);
        lists.outputs = port_names(out);
    } catch (const RtMidiError& e) {
        lists.backend = {MidiApi::None, e.getMessage()};
        // Inputs may already be filled when the output client fails; a None backend must not come
        // with half a listing.
        lists.inputs.clear();
        lists.outputs.clear();
    }
    return lists;
}

std::expected<std::unique_ptr<MidiOutputConnection>, std::string> open_midi_output(std::string_view name) {
    const MidiBackend backend = choose_midi_backend();
    if (backend.api == MidiApi::None) return std::unexpected(backend.problem);
    // RtMidi's JACK output drops what a cycle cannot take and closes before
    // its ring reached the port: JACK outputs are our own.
    if (backend.api == MidiApi::Jack) return open_jack_midi_output(name);
    // Taken only after the JACK branch, because open_jack_midi_output locks the same mutex itself.
    auto lock = lifecycle_lock();
    try {
        auto port = std::make_unique<RtMidiOut>(rtmidi_api(backend.api), kClientName);
        port->setErrorCallback(&quiet_errors);
        const auto index = port_index(*port, name);
        if (!index) return std::unexpected(std::string("invalid port"));
        port->openPort(*index, "out");
        // RtOutput's destructor takes this mutex, so it is released before such an object exists.
        lock.unlock();
        return std::make_unique<RtOutput>(std::move(port));
    } catch (const RtMidiError& e) {
        return std::unexpected(e.getMessage());
    }
}

std::expected<std::unique_ptr<MidiInputConnection>, std::string> open_midi_input(std::string_view name,
                                                                                   MidiInputCallback callback) {
    const MidiBackend backend = choose_midi_backend();
    if (backend.api == MidiApi::None) return std::unexpected(backend.problem);
    if (backend.api == MidiApi::Jack) return open_jack_midi_input(name, std::move(callback));
    // Declared before the lock on purpose: on an early return the lock is released first, and only
    // then does RtInput's destructor take the same mutex. The other order would deadlock.
    auto conn = std::make_unique<RtInput>(std::move(callback));
    auto lock = lifecycle_lock();
    try {
        auto port = std::make_unique<RtMidiIn>(rtmidi_api(backend.api), kClientName);
        port->setErrorCallback(&quiet_errors);
        const auto index = port_index(*port, name);
        if (!index) return std::unexpected(std::string("invalid port"));
        // Drops system-exclusive, timing and active-sensing messages, so the callback never sees
        // them.
        port->ignoreTypes(true, true, true);
        // Set before openPort so that the first message already finds its handler. The raw pointer
        // stays valid when conn is returned, as moving a unique_ptr does not move the object it
        // owns.
        port->setCallback(&RtInput::on_message, conn.get());
        port->openPort(*index, "in");
        conn->port_ = std::move(port);
    } catch (const RtMidiError& e) {
        return std::unexpected(e.getMessage());
    }
    lock.unlock();
    return conn;
}

}  // namespace kv::platform
