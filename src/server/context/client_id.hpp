// The identity of one /ws client: a random version-4 UUID. Its 16 bytes are
// what ownership records store; its 36-character lower-case hyphenated text
// is what events carry as "client_id".
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace kv::server {

struct ClientId {
    std::array<std::uint8_t, 16> bytes{};
    friend bool operator==(const ClientId&, const ClientId&) = default;
};

// A fresh id from the system random source with the version and variant
// bits set. Any thread.
[[nodiscard]] ClientId new_client_id();

// "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx" in lower case.
[[nodiscard]] std::string client_id_text(const ClientId& id);

}  // namespace kv::server
