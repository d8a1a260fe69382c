/*
 * Routes an event text in two stages. A substring hit only earns the text a parse, since the name
 * may sit in a nested value or another string; the top-level members then decide. One process-wide
 * counter records each call, screened out or not.
 */
#include "server/context/event_routing.hpp"

#include <algorithm>
#include <array>
#include <atomic>

#include "server/http/top_level_peek.hpp"

namespace kv::server {
namespace {

constexpr std::array<std::string_view, 5> kHighRate = {
    "PLAYHEAD", "METERS", "REC_PEAKS", "HYPER_STATS", "EXPORT_PROGRESS",
};

std::atomic<std::uint64_t> g_routing_reads{0};

}  // namespace

EventRouting event_routing_of(std::string_view text) {
    g_routing_reads.fetch_add(1, std::memory_order_relaxed);
    const bool addressed = text.find(R"("client_id")") != std::string_view::npos;
    const bool high_rate =
        std::ranges::any_of(kHighRate, [&](std::string_view name) { return text.find(name) != std::string_view::npos; });
    if (!addressed && !high_rate) return {};
    static constexpr std::string_view kKeys[] = {"event", "client_id"};
    std::optional<PeekedValue> found[2];
    // Every string is kept here: an addressed event whose id differs in any
    // way, length included, is not for another client.
    if (!peek_top_level(text, kKeys, found)) return {};
    EventRouting routing;
    // Set before the event name is checked, so a text without a string "event" keeps its addressee
    // at the ordinary rate.
    if (found[1]) {
        if (auto* to = std::get_if<std::string>(&*found[1]); to != nullptr) routing.addressee = std::move(*to);
    }
    const std::string* event = found[0] ? std::get_if<std::string>(&*found[0]) : nullptr;
    if (event == nullptr) return routing;
    // METERS is also in kHighRate, so it must be tested first or it would be rated High.
    if (*event == "METERS") {
        routing.rate = EventRouting::Rate::Meters;
    } else if (std::ranges::find(kHighRate, *event) != kHighRate.end()) {
        routing.rate = EventRouting::Rate::High;
    }
    return routing;
}

std::uint64_t event_routing_reads() noexcept { return g_routing_reads.load(std::memory_order_relaxed); }

}  // namespace kv::server
