#include "core/util/json_writer.hpp"

#include <charconv>
#include <cmath>

#include "core/util/number_format.hpp"
#include "core/util/utf8.hpp"

namespace kv::core {

namespace {

// A printable ASCII byte other than the quote and the backslash: written as
// it is.
constexpr bool plain_json_byte(char c) noexcept {
    const auto u = static_cast<unsigned char>(c);
    return u >= 0x20 && u < 0x80 && c != '"' && c != '\\';
}

}  // namespace

void append_json_string(std::string& out, std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    // Most text needs no escape: room for all of it up front, and each run
    // of plain bytes copied whole. Texts reach tens of MiB (a client may
    // send a name that long, and it is echoed back).
    out.reserve(out.size() + s.size() + 2);
    out.push_back('"');
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t run_end = i;
        while (run_end < s.size() && plain_json_byte(s[run_end])) ++run_end;
        out.append(s.data() + i, run_end - i);
        i = run_end;
        if (i == s.size()) break;
        const char c = s[i];
        if (static_cast<unsigned char>(c) >= 0x80) {
            // System names may hold any bytes; a browser drops a WebSocket
            // whose text frame is not UTF-8, so bad sequences become U+FFFD.
            const std::size_t n = utf8_sequence_length(s, i);
            if (n != 0) {
                out.append(s.substr(i, n));
                i += n;
            } else {
                out.append(kUtf8Replacement);
                i += utf8_invalid_length(s, i);
            }
            continue;
        }
        switch (c) {
            case '"': out.append("\\\""); break;
            case '\\': out.append("\\\\"); break;
            case '\b': out.append("\\b"); break;
            case '\f': out.append("\\f"); break;
            case '\n': out.append("\\n"); break;
            case '\r': out.append("\\r"); break;
            case '\t': out.append("\\t"); break;
            default:
                out.append("\\u00");
                out.push_back(hex[(c >> 4) & 0xF]);
                out.push_back(hex[c & 0xF]);
        }
        ++i;
    }
    out.push_back('"');
}

void append_json(std::string& out, const nlohmann::json& value) {
    using T = nlohmann::json::value_t;
    switch (value.type()) {
        case T::null:
        case T::discarded: out.append("null"); return;
        case T::boolean: out.append(value.get<bool>() ? "true" : "false"); return;
        case T::number_integer: {
            char buf[24];
            auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value.get<std::int64_t>());
            (void)ec;
            out.append(buf, end);
            return;
        }
        case T::number_unsigned: {
            char buf[24];
            auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value.get<std::uint64_t>());
            (void)ec;
            out.append(buf, end);
            return;
        }
        case T::number_float: {
            const double d = value.get<double>();
            if (!std::isfinite(d)) {
                out.append("null");
            } else {
                append_number(out, d);
            }
            return;
        }
        case T::string: append_json_string(out, value.get_ref<const std::string&>()); return;
        case T::binary: {
            // Not produced by the engine; written as an array of byte values.
            out.push_back('[');
            bool first = true;
            for (auto b : value.get_binary()) {
                if (!first) out.push_back(',');
                first = false;
                out.append(std::to_string(b));
            }
            out.push_back(']');
            return;
        }
        case T::array: {
            out.push_back('[');
            bool first = true;
            for (const auto& item : value) {
                if (!first) out.push_back(',');
                first = false;
                append_json(out, item);
            }
            out.push_back(']');
            return;
        }
        case T::object: {
            out.push_back('{');
            bool first = true;
            for (const auto& [key, item] : value.items()) {
                if (!first) out.push_back(',');
                first = false;
                append_json_string(out, key);
                out.push_back(':');
                append_json(out, item);
            }
            out.push_back('}');
            return;
        }
    }
}

std::string write_json(const nlohmann::json& value) {
    std::string out;
    append_json(out, value);
    return out;
}

}  // namespace kv::core
