/*
 * Lists JACK MIDI ports through a short-lived client and opens an input as a client of its own.
 * Opening looks up the source port, registers a port, installs the callbacks, activates and then
 * connects, and a refused attempt is repeated from the start. The JACK callbacks get the address
 * of a shared core instead of the connection object, so the core can outlive the connection when
 * its client has to stay open. Client opening and closing here runs under one lifecycle mutex,
 * while the process callback takes no lock in this code.
 */
#include "platform/midi_ports_jack.hpp"

#include <jack/jack.h>
#include <jack/midiport.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>

#include "platform/audio/jack_host.hpp"

namespace kv::platform {

namespace {

// Must keep starting with kJackOwnPrefix, or midi_ports would offer the engine its own ports.
constexpr const char* kJackInputClientName = "kv-engine";
constexpr std::string_view kJackOwnPrefix = "kv-engine";

// Separates a server that cannot be reached from one that turned the client away: JackFailure with
// JackServerFailed gives Absent, JackFailure alone gives Refused.
JackTry open_failure(jack_status_t status) {
    return (status & JackServerFailed) != 0 ? JackTry::Absent : JackTry::Refused;
}

std::vector<std::string> midi_ports(jack_client_t* client, unsigned long flags) {
    std::vector<std::string> names;
    // A null name pattern matches every name, so type and flags alone select. JACK returns null,
    // not an empty array, when nothing matches.
    const char** ports = jack_get_ports(client, nullptr, JACK_DEFAULT_MIDI_TYPE, flags);
    if (ports == nullptr) return names;
    for (const char** p = ports; *p != nullptr; ++p) {
        const std::string_view name(*p);
        // A prefix test, because JACK makes a taken client name unique with a suffix:
        // "kv-engine-01:in" is left out too. The name is copied here, before jack_free releases
        // the array.
        if (!name.starts_with(kJackOwnPrefix)) names.emplace_back(name);
    }
    jack_free(static_cast<void*>(ports));
    return names;
}

// System exclusive, time code, clock, tick and active sensing are not
// played: a keyboard interleaves them with its notes.
bool dropped(std::uint8_t status) {
    // Other system messages still pass, such as song position (0xF2), start (0xFA) and stop
    // (0xFC).
    return status == 0xF0 || status == 0xF1 || status == 0xF7 || status == 0xF8 || status == 0xF9 || status == 0xFE;
}

// What the input's callbacks reach: a block of its own, which a client
// left open keeps (keep_open_jack_client).
struct JackMidiInputCore {
    JackCallbackLife life;
    MidiInputCallback callback;
    jack_port_t* port = nullptr;
};

class JackMidiInput final : public MidiInputConnection {
public:
    // The callback is in place before any client exists, so the process thread never sees it
    // change.
    explicit JackMidiInput(MidiInputCallback callback) { core_->callback = std::move(callback); }
    // A copy would close the same client twice.
    JackMidiInput(const JackMidiInput&) = delete;
    JackMidiInput& operator=(const JackMidiInput&) = delete;

    ~JackMidiInput() override {
        if (client_ == nullptr) return;  // never opened, or kept open already
        // A client whose server went away is kept open (libjack faults
        // closing it), and so is what its callbacks reach.
        close_jack_client(client_, active_, life(), activation_);
    }

    std::expected<void, std::string> open(std::string_view source) {
        // Stands until an attempt writes its own text; an attempt that ends at closing the
        // previous client leaves it as it is.
        std::string failure = "no JACK server runs";
        if (!open_refusing_client([&] { return try_open(source, failure); }, client_, activation_, life())) {
            return std::unexpected(std::move(failure));
        }
        return {};
    }

private:
    // Points at the life member but shares ownership of the whole core, so a holder also keeps the
    // callback and the port pointer alive.
    [[nodiscard]] std::shared_ptr<JackCallbackLife> life() const { return {core_, &core_->life}; }

    JackTry try_open(std::string_view source, std::string& failure) {
        std::lock_guard lock(jack_client_lifecycle_mutex());
        // After a refused activation client_ may still hold that client, which has to be dealt
        // with before the pointer is overwritten below.
        if (close_refused_client(client_, activation_) == JackTry::Refused) return JackTry::Refused;
        active_ = false;
        jack_status_t status{};
        // JackNoStartServer keeps a mere open from launching a server.
        client_ = jack_client_open(kJackInputClientName, JackNoStartServer, &status);
        if (client_ == nullptr) {
            failure = "no JACK server runs";
            return open_failure(status);
        }
        const std::string source_name(source);
        jack_port_t* from = jack_port_by_name(client_, source_name.c_str());
        // JACK names directions from the port owner's side, so a source the engine can hear is an
        // output port. The null test comes first because the other two read the port.
        if (from == nullptr || (jack_port_flags(from) & JackPortIsOutput) == 0 ||
            std::string_view(jack_port_type(from)) != JACK_DEFAULT_MIDI_TYPE) {
            failure = "invalid port";
            return JackTry::Failed;
        }
        // Registered before activation, since process reads the port as soon as cycles start.
        core_->port = jack_port_register(client_, "in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
        if (core_->port == nullptr) {
            failure = "JACK refused to register the MIDI input port";
            return JackTry::Failed;
        }
        // Callbacks have to be installed while the client is inactive.
        jack_set_process_callback(client_, &JackMidiInput::process, core_.get());
        jack_on_info_shutdown(client_, &JackMidiInput::shutdown, core_.get());
        if (activation_.activate(client_) != JackTry::Done) {
            failure = "JACK refused to activate the client";
            return JackTry::Refused;
        }
        active_ = true;
        // Comes after activation because JACK does not connect the ports of an inactive client.
        if (jack_connect(client_, source_name.c_str(), jack_port_name(core_->port)) != 0) {
            failure = "JACK refused to connect from " + source_name;
            return JackTry::Failed;
        }
        return JackTry::Done;
    }

    static int process(jack_nframes_t frames, void* arg) {
        auto* core = static_cast<JackMidiInputCore*>(arg);
        const JackProcessCall call(core->life);
        if (!call.owner_present() || core->life.notice.load(std::memory_order_acquire)) return 0;
        // Port buffers are fetched anew in each cycle; JACK does not promise the same address next
        // time.
        void* buffer = jack_port_get_buffer(core->port, frames);
        const jack_nframes_t count = jack_midi_get_event_count(buffer);
        for (jack_nframes_t i = 0; i < count; ++i) {
            jack_midi_event_t event{};
            // The size is tested before the first byte is read. For example, 0xF8 is skipped,
            // while 0x90 0x3C 0x64 goes on as three bytes.
            if (jack_midi_event_get(&event, buffer, i) != 0 || event.size == 0 || dropped(event.buffer[0])) continue;
            // The span points into JACK's buffer for this cycle, so a callback that needs the
            // bytes later must copy them.
            core->callback(std::span<const std::uint8_t>(event.buffer, event.size));
        }
        return 0;
    }

    static void shutdown(jack_status_t, const char*, void* arg) {
        note_jack_shutdown(static_cast<JackMidiInputCore*>(arg)->life);
    }

    std::shared_ptr<JackMidiInputCore> core_ = std::make_shared<JackMidiInputCore>();
    jack_client_t* client_ = nullptr;
    bool active_ = false;        // the opening thread only
    JackActivation activation_;  // the opening thread only
};

}  // namespace

bool list_jack_midi_ports(std::vector<std::string>& inputs, std::vector<std::string>& outputs) {
    jack_client_t* client = nullptr;
    const bool opened = retry_jack_refusals(
        [&] {
            std::lock_guard lock(jack_client_lifecycle_mutex());
            jack_status_t status{};
            client = jack_client_open(kJackInputClientName, JackNoStartServer, &status);
            return client != nullptr ? JackTry::Done : open_failure(status);
        },
        kJackRefusalPatience, 3);
    // Both lists keep their old contents on this path.
    if (!opened) return false;
    inputs = midi_ports(client, JackPortIsOutput);
    outputs = midi_ports(client, JackPortIsInput);
    // Taken again just for the close; the port queries above run without it.
    std::lock_guard lock(jack_client_lifecycle_mutex());
    jack_client_close(client);
    return true;
}

std::expected<std::unique_ptr<MidiInputConnection>, std::string> open_jack_midi_input(std::string_view name,
                                                                                        MidiInputCallback callback) {
    auto in = std::make_unique<JackMidiInput>(std::move(callback));
    // Returning here destroys the input, whose destructor closes a client that a failed attempt
    // left behind.
    if (auto opened = in->open(name); !opened) return std::unexpected(std::move(opened.error()));
    return in;
}

}  // namespace kv::platform
