#include "server/http/session_rules.hpp"

#include <array>
#include <initializer_list>

#include <nlohmann/json.hpp>

namespace kv::server {
namespace {

// The "action" string of `text` when it is one JSON object with a string
// "action"; nothing else may follow the value but white space.
std::optional<std::string> action_of(std::string_view text) {
    auto value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded() || !value.is_object()) return std::nullopt;
    const auto it = value.find("action");
    if (it == value.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

template <std::size_t N>
bool command_test(std::string_view text, const std::array<std::string_view, N>& names) {
    bool screened = false;
    for (const auto name : names) {
        if (text.find(name) != std::string_view::npos) {
            screened = true;
            break;
        }
    }
    if (!screened) return false;
    const auto action = action_of(text);
    if (!action) return false;
    for (const auto name : names) {
        if (*action == name) return true;
    }
    return false;
}

constexpr std::array<std::string_view, 8> kFastNames = {
    "MIDI_NOTE_ON",  "MIDI_NOTE_OFF", "HYPER_NOTE_ON", "HYPER_NOTE_OFF",
    "ORCH_NOTE_ON",  "ORCH_NOTE_OFF", "KICK_TRIGGER",  "DRUM_TRIGGER",
};
constexpr std::array<std::string_view, 1> kNativeOutput = {"SET_NATIVE_OUTPUT"};

constexpr std::array<std::string_view, 5> kHighRate = {
    R"("event":"PLAYHEAD")",   R"("event":"METERS")",          R"("event":"REC_PEAKS")",
    R"("event":"HYPER_STATS")", R"("event":"EXPORT_PROGRESS")",
};

}  // namespace

std::optional<bool> parse_set_binary_meters(std::string_view text) {
    if (text.find("SET_BINARY_METERS") == std::string_view::npos) return std::nullopt;
    auto value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded() || !value.is_object()) return std::nullopt;
    const auto action = value.find("action");
    if (action == value.end() || !action->is_string() ||
        action->get_ref<const std::string&>() != "SET_BINARY_METERS") {
        return std::nullopt;
    }
    const auto enabled = value.find("enabled");
    if (enabled != value.end() && enabled->is_boolean()) return enabled->get<bool>();
    return true;
}

bool is_fast_note_action(std::string_view text) { return command_test(text, kFastNames); }

bool is_native_output_action(std::string_view text) { return command_test(text, kNativeOutput); }

EventRoute route_event(std::string_view event_text, std::string_view client_id,
                       bool binary_meters) {
    if (binary_meters && event_text.find(R"("event":"METERS")") != std::string_view::npos) {
        return EventRoute::Drop;
    }
    if (event_text.find(R"("client_id")") != std::string_view::npos) {
        auto value = nlohmann::json::parse(event_text, nullptr, /*allow_exceptions=*/false);
        if (!value.is_discarded() && value.is_object()) {
            const auto it = value.find("client_id");
            if (it != value.end() && it->is_string() &&
                it->get_ref<const std::string&>() != client_id) {
                return EventRoute::Drop;
            }
        }
    }
    for (const auto marker : kHighRate) {
        if (event_text.find(marker) != std::string_view::npos) return EventRoute::Offer;
    }
    return EventRoute::Deliver;
}

}  // namespace kv::server
