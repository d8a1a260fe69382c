// What the measurement tests read of the engine's answers: the claim's
// states, the binary capture frame, and a claim that waits for its answer.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>

#include "../support/net_client.hpp"

namespace kv::e2e::measurement {

inline bool is_state(const nlohmann::json& e, const char* state) {
    return e.value("event", "") == "MEASURE_STATE" && e.value("state", "") == state;
}

inline bool is_capture_frame(const test::WsMessage& m) {
    return !m.text && m.data.size() >= 20 && static_cast<std::uint8_t>(m.data[0]) == 0xAB &&
           static_cast<std::uint8_t>(m.data[1]) == 0x01;
}

// Claims the measurement for `ws`: the "ready" state that answers the claim,
// or null when none came within the wait's limit.
inline nlohmann::json claim_measurement(test::WsClient& ws) {
    ws.send_json({{"action", "MEASURE_CLAIM"}, {"on", true}});
    return ws.wait([](const nlohmann::json& e) { return is_state(e, "ready"); });
}

}  // namespace kv::e2e::measurement
