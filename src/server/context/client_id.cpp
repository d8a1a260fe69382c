/*
 * Draws 16 random bytes, stamps the UUID version and variant bits over them, and renders such
 * bytes as hex text.
 */
#include "server/context/client_id.hpp"

#include <sys/random.h>

#include <cstddef>
#include <random>

namespace kv::server {

ClientId new_client_id() {
    ClientId id;
    std::size_t filled = 0;
    while (filled < id.bytes.size()) {
        const auto n = getrandom(id.bytes.data() + filled, id.bytes.size() - filled, 0);
        // An error return ends the loop, and the fallback then rewrites all the bytes, including
        // those already filled.
        if (n <= 0) break;
        filled += static_cast<std::size_t>(n);
    }
    if (filled < id.bytes.size()) {
        // getrandom cannot fail for 16 bytes once the pool is initialised;
        // keep going with the library's device if it ever does.
        std::random_device rd;
        for (auto& b : id.bytes) b = static_cast<std::uint8_t>(rd());
    }
    // Sets the high nibble to 4, so 0xA7 becomes 0x47; byte 8 below gets top bits 10, so 0xFF
    // becomes 0xBF.
    id.bytes[6] = static_cast<std::uint8_t>((id.bytes[6] & 0x0F) | 0x40);
    id.bytes[8] = static_cast<std::uint8_t>((id.bytes[8] & 0x3F) | 0x80);
    return id;
}

std::string client_id_text(const ClientId& id) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < id.bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(kHex[id.bytes[i] >> 4]);
        out.push_back(kHex[id.bytes[i] & 0x0F]);
    }
    return out;
}

}  // namespace kv::server
