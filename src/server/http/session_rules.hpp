// The decisions a /ws session makes about single texts, kept apart from the
// socket code so they can be tested alone: the session-level
// "SET_BINARY_METERS" message, the fast-path commands, and which events reach
// which client. Pure functions; any thread. None of them builds a value tree:
// they look at the top-level members only (see top_level_peek.hpp), and the
// event routes use what an event carries (event_routing.hpp).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/context/event_routing.hpp"

namespace kv::server {

// Where one inbound text frame goes.
struct InboundRoute {
    enum Kind {
        Chain,            // the connection's ordered chain (also every malformed text)
        SetBinaryMeters,  // handled by the session itself
        Fast,             // a note, trigger or native-output command: run at once
    } kind = Chain;
    bool binary_meters = true;  // with SetBinaryMeters: the wanted setting
    // The top-level "action" text when it is a string of at most 64 bytes;
    // empty otherwise. The dispatcher reads the frame again in full.
    std::string action;
    // The top-level "track_id" when it is a string of at most 64 bytes.
    std::optional<std::string> track_id;
};

// Sorts one inbound text with a single pass over it.
[[nodiscard]] InboundRoute route_inbound(std::string_view text);

// When `text` is the session message {"action":"SET_BINARY_METERS",...}:
// the wanted setting ("enabled" when it is a boolean, else true). nullopt for
// every other text, which then goes to the dispatcher.
[[nodiscard]] std::optional<bool> parse_set_binary_meters(std::string_view text);

// The eight note and trigger commands that bypass the per-connection chain.
[[nodiscard]] bool is_fast_note_action(std::string_view text);

// "SET_NATIVE_OUTPUT", which also bypasses the chain.
[[nodiscard]] bool is_native_output_action(std::string_view text);

// A /ws connection's engine builds still ahead in its chain, by track: the
// synth-engine and orchestra documents are built on the blocking pool, so a
// note that took the fast path would overtake its own track's document (and
// every write queued behind it) and reach no engine. Such a note waits in the
// chain instead. Used on the connection's strand only.
class OpenBuilds {
public:
    // Counts `route` when it builds an engine for a named track.
    void open(const InboundRoute& route);
    // Undoes open() for the same route once its frame has run.
    void close(const InboundRoute& route);
    // True when the fast command `route` is a note that must wait in the
    // chain: a build for its track is open, or it names no track (it may
    // reach every engine, or the armed track) and any build is open.
    [[nodiscard]] bool holds(const InboundRoute& route) const;
    [[nodiscard]] bool empty() const { return tracks_.empty(); }

private:
    std::vector<std::pair<std::string, std::size_t>> tracks_;  // few at a time
};

enum class EventRoute {
    Drop,     // not for this client, or replaced by binary meters
    Offer,    // high-rate: queue it only when there is room
    Deliver,  // wait for room in the client's queue
};

// True when the event carries a top-level "client_id" string naming another
// client than `client_id` (the same test route_event drops such events by).
// The sessions ask with the routing an event carries; the text form reads
// the text first.
[[nodiscard]] bool is_addressed_elsewhere(const EventRouting& routing, std::string_view client_id);
[[nodiscard]] bool is_addressed_elsewhere(std::string_view event_text, std::string_view client_id);

// Where one event goes for the client whose id text is `client_id`: by the
// routing the event carries, or read from its text.
[[nodiscard]] EventRoute route_event(const EventRouting& routing, std::string_view client_id, bool binary_meters);
[[nodiscard]] EventRoute route_event(std::string_view event_text, std::string_view client_id,
                                     bool binary_meters);

}  // namespace kv::server
