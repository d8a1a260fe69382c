// What the /ws sessions route one event text by, read from the text once
// where the event is made and carried beside it: the client it is meant for
// and whether it is a high-rate event. A session then decides on the carried
// facts alone, so an event meant for one client costs the others no look at
// its bytes. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kv::server {

struct EventRouting {
    enum class Rate : std::uint8_t {
        Ordinary,  // waits for room in a client's queue
        High,      // "PLAYHEAD", "REC_PEAKS", "HYPER_STATS", "EXPORT_PROGRESS": offered only
        Meters,    // "METERS": offered only, and replaced by binary meters where a client wants them
    };
    // The top-level "client_id" string: the event is for that client only.
    std::optional<std::string> addressee;
    Rate rate = Rate::Ordinary;
};

// Reads the routing of one event text: substring screens first, so the
// common event costs one search per name, then a look at the top-level
// members only. A text that is not one well-formed object is ordinary and
// for everyone.
[[nodiscard]] EventRouting event_routing_of(std::string_view text);

// How many event texts event_routing_of has read in this process: the
// measure of how often an event's bytes are looked at for its routing.
[[nodiscard]] std::uint64_t event_routing_reads() noexcept;

}  // namespace kv::server
