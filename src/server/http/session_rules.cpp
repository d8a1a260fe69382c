/*
 * Sorts a session's inbound texts and picks the way of each outbound event. Inbound, route_inbound
 * peeks at three top-level members and yields a kind, an action and a track; OpenBuilds then
 * counts routes that build engines and tells whether a fast note has to wait behind them.
 * Outbound, route_event tests the addressee first and the event's rate second. The overloads
 * taking event text derive the routing and hand it to the same rules, so both forms agree.
 */
#include "server/http/session_rules.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "server/http/top_level_peek.hpp"

namespace kv::server {
namespace {

// Order matters: is_note_name searches only the first six entries, so a new note name goes before
// KICK_TRIGGER and the 6 there grows with it.
constexpr std::array<std::string_view, 8> kFastNames = {
    "MIDI_NOTE_ON",  "MIDI_NOTE_OFF", "HYPER_NOTE_ON", "HYPER_NOTE_OFF",
    "ORCH_NOTE_ON",  "ORCH_NOTE_OFF", "KICK_TRIGGER",  "DRUM_TRIGGER",
};
constexpr std::string_view kNativeOutput = "SET_NATIVE_OUTPUT";
constexpr std::string_view kBinaryMeters = "SET_BINARY_METERS";

// Longer strings are no action these rules look for.
constexpr std::size_t kLongestNameKept = 64;

bool is_fast_name(std::string_view action) { return std::ranges::find(kFastNames, action) != kFastNames.end(); }

// The fast commands that can play a synth engine or an orchestra.
bool is_note_name(std::string_view action) {
    return std::ranges::find(kFastNames.begin(), kFastNames.begin() + 6, action) != kFastNames.begin() + 6;
}

// The documents whose arm builds a whole engine for their track.
constexpr std::array<std::string_view, 3> kBuilderNames = {"SET_HYPER_DOC", "SET_HYPER_SAMPLE", "SET_ORCH_DOC"};

// Only a route with a track passes, which lets open() and close() dereference track_id unchecked.
bool builds_engine(const InboundRoute& route) {
    return route.kind == InboundRoute::Chain && route.track_id &&
           std::ranges::find(kBuilderNames, route.action) != kBuilderNames.end();
}

// Null for an absent member and equally for one that is present but no string, or longer than the
// peek kept.
const std::string* as_string(const std::optional<PeekedValue>& v) {
    return v ? std::get_if<std::string>(&*v) : nullptr;
}

}  // namespace

InboundRoute route_inbound(std::string_view text) {
    static constexpr std::string_view kKeys[] = {"action", "enabled", "track_id"};
    std::optional<PeekedValue> found[3];
    // Malformed text gets the default route: Chain with an empty action, so it matches no name
    // list here.
    if (!peek_top_level(text, kKeys, found, kLongestNameKept)) return {};
    const std::string* action = as_string(found[0]);
    if (action == nullptr) return {};
    if (*action == kBinaryMeters) {
        // Only a real boolean can switch the setting off: "enabled":false gives false, while
        // "enabled":0 or no such member gives true.
        const bool* enabled = found[1] ? std::get_if<bool>(&*found[1]) : nullptr;
        return {InboundRoute::SetBinaryMeters, enabled != nullptr ? *enabled : true, *action, std::nullopt};
    }
    // A track_id that is a number, or a string of 65 bytes, ends up as no track; holds() then lets
    // a note wait for any open build.
    std::optional<std::string> track;
    if (const std::string* t = as_string(found[2]); t != nullptr) track = *t;
    if (*action == kNativeOutput || is_fast_name(*action)) return {InboundRoute::Fast, true, *action, std::move(track)};
    return {InboundRoute::Chain, true, *action, std::move(track)};
}

void OpenBuilds::open(const InboundRoute& route) {
    if (!builds_engine(route)) return;
    for (auto& [track, count] : tracks_) {
        if (track == *route.track_id) {
            ++count;
            return;
        }
    }
    // A second document for the same track raises its count instead of adding an entry, so with
    // two queued, notes for the track wait until both are closed.
    tracks_.emplace_back(*route.track_id, 1);
}

void OpenBuilds::close(const InboundRoute& route) {
    if (!builds_engine(route)) return;
    for (auto it = tracks_.begin(); it != tracks_.end(); ++it) {
        if (it->first == *route.track_id) {
            // Erasing at zero keeps empty() and holds() truthful; the return right after it
            // matters, since the erase invalidates the iterator.
            if (--it->second == 0) tracks_.erase(it);
            return;
        }
    }
}

bool OpenBuilds::holds(const InboundRoute& route) const {
    if (tracks_.empty() || !is_note_name(route.action)) return false;
    if (!route.track_id || route.track_id->empty()) return true;
    return std::ranges::any_of(tracks_, [&](const auto& t) { return t.first == *route.track_id; });
}

std::optional<bool> parse_set_binary_meters(std::string_view text) {
    const InboundRoute r = route_inbound(text);
    if (r.kind != InboundRoute::SetBinaryMeters) return std::nullopt;
    return r.binary_meters;
}

bool is_fast_note_action(std::string_view text) {
    // Unlike route_inbound, this peek has no length limit, and it leaves out SET_NATIVE_OUTPUT.
    const auto action = peek_checked_action(text);
    return action && is_fast_name(*action);
}

bool is_native_output_action(std::string_view text) { return peek_checked_action(text) == kNativeOutput; }

bool is_addressed_elsewhere(const EventRouting& routing, std::string_view client_id) {
    // An event without an addressee is for everyone, so it is never elsewhere.
    return routing.addressee && *routing.addressee != client_id;
}

bool is_addressed_elsewhere(std::string_view event_text, std::string_view client_id) {
    return is_addressed_elsewhere(event_routing_of(event_text), client_id);
}

EventRoute route_event(const EventRouting& routing, std::string_view client_id, bool binary_meters) {
    if (is_addressed_elsewhere(routing, client_id)) return EventRoute::Drop;
    switch (routing.rate) {
        case EventRouting::Rate::Ordinary: return EventRoute::Deliver;
        case EventRouting::Rate::High: return EventRoute::Offer;
        case EventRouting::Rate::Meters: return binary_meters ? EventRoute::Drop : EventRoute::Offer;
    }
    // Reached only by a rate outside the enumerators; such an event is delivered rather than lost.
    return EventRoute::Deliver;
}

EventRoute route_event(std::string_view event_text, std::string_view client_id, bool binary_meters) {
    return route_event(event_routing_of(event_text), client_id, binary_meters);
}

}  // namespace kv::server
