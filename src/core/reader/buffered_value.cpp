/*
 * Copies, detaches and describes buffered JSON values. Detaching walks a value or payload
 * recursively and gives each borrowed string its own bytes, after which the scanned text may go
 * away. The describing functions append to the caller's string, so a message can grow in one
 * buffer, and describe_value wraps them for a fresh one.
 */
#include "core/reader/buffered_value.hpp"

#include <charconv>
#include <cstring>

#include "core/util/number_format.hpp"

namespace kv::core {

// Empty text allocates nothing and leaves a default string, which does not count as borrowed
// either.
BufferedString BufferedString::owned(std::string_view text) {
    BufferedString s;
    if (!text.empty()) {
        s.owned_ = std::make_unique_for_overwrite<char[]>(text.size());
        std::memcpy(s.owned_.get(), text.data(), text.size());
        s.view_ = std::string_view(s.owned_.get(), text.size());
    }
    return s;
}

BufferedString& BufferedString::operator=(const BufferedString& other) {
    if (this == &other) return *this;
    // An owned source needs a new heap copy, since its view points into its own buffer and would
    // dangle once the source is gone. A borrowed one shares the view, so the copy depends on the
    // scanned text just as its source does.
    if (other.owned_ != nullptr) {
        *this = owned(other.view_);
    } else {
        owned_.reset();
        view_ = other.view_;
    }
    return *this;
}

void BufferedString::detach() {
    // The bytes are copied before the assignment replaces view_, so the old view is still intact
    // while it is read.
    if (is_borrowed()) *this = owned(view_);
}

void detach(BufferedValue& value) {
    switch (value.kind()) {
        case ValueKind::String:
            std::get<BufferedString>(value.data).detach();
            break;
        case ValueKind::List:
            for (auto& e : value.as_list()) detach(e);
            break;
        case ValueKind::Map:
            for (auto& m : value.as_members()) {
                // Keys borrow from the scanned text too, so they need the copy as much as the
                // values.
                m.key.detach();
                detach(m.value);
            }
            break;
        default:
            break;
    }
}

void detach(CommandPayload& payload) {
    for (auto& m : payload.pairs) {
        m.key.detach();
        detach(m.value);
    }
    for (auto& e : payload.elements) detach(e);
}

void append_string_description(std::string& out, std::string_view text) {
    out.append("string \"");
    for (const char c : text) {
        // As a plain char, a byte of 0x80 or more may be negative and would pass the test for
        // control characters below. Unsigned, it is copied through unchanged.
        const auto u = static_cast<unsigned char>(c);
        switch (c) {
            case '"': out.append("\\\""); break;
            case '\\': out.append("\\\\"); break;
            case '\n': out.append("\\n"); break;
            case '\r': out.append("\\r"); break;
            case '\t': out.append("\\t"); break;
            default:
                if (u < 0x20 || u == 0x7f) {
                    char buf[4];
                    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, static_cast<unsigned>(u), 16);
                    (void)ec;
                    out.append("\\u{");
                    out.append(buf, end);
                    out.push_back('}');
                } else {
                    out.push_back(c);
                }
        }
    }
    out.push_back('"');
}

namespace {
template <class I>
void append_integer(std::string& out, I v) {
    // The longest 64-bit values, 18446744073709551615 and -9223372036854775808, both take 20
    // characters, so to_chars has room.
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    (void)ec;
    out.append(buf, end);
}
}  // namespace

void append_value_description(std::string& out, const BufferedValue& value) {
    switch (value.kind()) {
        case ValueKind::Null: out.append("null"); break;
        case ValueKind::Bool: out.append(value.as_bool() ? "boolean `true`" : "boolean `false`"); break;
        case ValueKind::UInt:
            out.append("integer `");
            append_integer(out, value.as_uint());
            out.push_back('`');
            break;
        case ValueKind::Int:
            out.append("integer `");
            append_integer(out, value.as_int());
            out.push_back('`');
            break;
        case ValueKind::Float:
            out.append("floating point `");
            append_number(out, value.as_float());
            out.push_back('`');
            break;
        case ValueKind::String: append_string_description(out, value.as_string()); break;
        case ValueKind::List: out.append("sequence"); break;
        case ValueKind::Map: out.append("map"); break;
    }
}

std::string describe_value(const BufferedValue& value) {
    std::string s;
    append_value_description(s, value);
    return s;
}

}  // namespace kv::core
