/*
 * Parses JSON text into a DOM while recording repeated object keys, and separately checks bytes
 * for well-formed UTF-8. The parser drives a SAX builder, whose callbacks place each value through
 * insert, guided by a stack of the open containers. A repeated key does not fail the parse: the
 * later value replaces the earlier one and the repeat is noted for the caller.
 */
#include "audio/plugins/strict_json.hpp"

#include <string>
#include <utility>

namespace kv::audio {
namespace {

using json = nlohmann::json;

// SAX consumer building the same DOM nlohmann would, while remembering where
// an object member repeats.
class StrictBuilder {
 public:
    json root;
    std::vector<std::size_t> dup_elements;
    bool dup_at_top = false;
    std::string error;

    bool null() { return put(json(nullptr)); }
    bool boolean(bool v) { return put(json(v)); }
    bool number_integer(json::number_integer_t v) { return put(json(v)); }
    bool number_unsigned(json::number_unsigned_t v) { return put(json(v)); }
    bool number_float(json::number_float_t v, const json::string_t&) { return put(json(v)); }
    bool string(json::string_t& v) { return put(json(std::move(v))); }
    bool binary(json::binary_t& v) { return put(json::binary(std::move(v))); }

    bool start_object(std::size_t) { return open(json::object()); }
    bool start_array(std::size_t) { return open(json::array()); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(json::string_t& k) {
        json* obj = stack_.back();
        // Must run before the member's value is inserted, as the key would otherwise always be
        // found.
        if (obj->contains(k)) note_duplicate();
        key_ = std::move(k);
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
        error = ex.what();
        return false;
    }

 private:
    // Pointers into the tree under root. They stay valid because only the innermost open container
    // grows, so no ancestor array reallocates while a child is open.
    std::vector<json*> stack_;
    std::string key_;
    std::size_t top_index_ = 0;

    void note_duplicate() {
        // stack_[0] is the root; when it is an array, the element we are in
        // is its last one.
        if (root.is_array() && stack_.size() >= 2) {
            // A repeat at any depth counts for the root element around it. Indices only grow, so
            // comparing with the last one keeps the list unique:
            // [{"a":1,"a":2,"a":3},{},{"b":1,"b":2}] gives 0 and 2.
            if (dup_elements.empty() || dup_elements.back() != top_index_) dup_elements.push_back(top_index_);
        } else {
            dup_at_top = true;
        }
    }

    json* insert(json&& v) {
        if (stack_.empty()) {
            root = std::move(v);
            return &root;
        }
        json* parent = stack_.back();
        if (parent->is_array()) {
            parent->push_back(std::move(v));
            // Depth 1 means the parent is the root array itself; nested arrays leave the index
            // alone.
            if (stack_.size() == 1) top_index_ = parent->size() - 1;
            return &parent->back();
        }
        json& slot = (*parent)[key_];
        slot = std::move(v);
        return &slot;
    }

    bool put(json&& v) {
        insert(std::move(v));
        return true;
    }
    bool open(json&& v) {
        stack_.push_back(insert(std::move(v)));
        return true;
    }
    bool close() {
        stack_.pop_back();
        return true;
    }
};

}  // namespace

kv::core::Result<StrictJson> parse_strict_json(std::string_view text) {
    StrictBuilder builder;
    bool ok = false;
    try {
        // The final true demands that the whole text is consumed, so content after the first value
        // is an error.
        ok = json::sax_parse(text.begin(), text.end(), &builder, json::input_format_t::json, true);
    } catch (const std::exception& ex) {
        return kv::core::fail(ex.what());
    }
    if (!ok) return kv::core::fail(builder.error.empty() ? std::string("invalid JSON") : builder.error);
    return StrictJson{std::move(builder.root), std::move(builder.dup_elements), builder.dup_at_top};
}

bool is_valid_utf8(std::string_view text) noexcept {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        const unsigned char c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        std::size_t len = 0;
        char32_t cp = 0;
        if ((c & 0xE0U) == 0xC0U) {
            len = 2;
            cp = c & 0x1FU;
        } else if ((c & 0xF0U) == 0xE0U) {
            len = 3;
            cp = c & 0x0FU;
        } else if ((c & 0xF8U) == 0xF0U) {
            len = 4;
            cp = c & 0x07U;
        } else {
            return false;
        }
        // Checked before the continuation bytes are read, so a sequence cut off at the end is
        // rejected without reading past it.
        if (static_cast<std::size_t>(end - p) < len) return false;
        for (std::size_t i = 1; i < len; ++i) {
            if ((p[i] & 0xC0U) != 0x80U) return false;
            cp = (cp << 6) | (p[i] & 0x3FU);
        }
        const char32_t min_for_len = len == 2 ? 0x80 : len == 3 ? 0x800 : 0x10000;
        // Rejects overlong forms (C0 80 decodes to 0, below 0x80), surrogates (ED A0 80 gives
        // 0xD800) and values past the Unicode range (F4 90 80 80 gives 0x110000), which the bit
        // patterns above let through.
        if (cp < min_for_len || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        p += len;
    }
    return true;
}

}  // namespace kv::audio
