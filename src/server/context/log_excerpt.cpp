#include "server/context/log_excerpt.hpp"

#include <fmt/format.h>

namespace kv::server {

std::string log_excerpt(std::string_view text, std::size_t max_bytes) {
    std::size_t end = std::min(text.size(), max_bytes);
    // Step back over continuation bytes so no character is split.
    if (end < text.size()) {
        while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    }
    std::string out;
    out.reserve(end + 16);
    for (std::size_t i = 0; i < end; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        switch (c) {
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    out += fmt::format("\\x{:02X}", c);
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
    }
    if (end < text.size()) out += fmt::format("… ({} bytes)", text.size());
    return out;
}

}  // namespace kv::server
