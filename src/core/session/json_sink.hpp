// Two targets for the session's JSON forms, so that each form is written
// once: TextSink appends the engine's compact JSON text directly (the large
// snapshot is produced this way, without a value tree), ValueSink builds an
// nlohmann::json value (the event builders embed these).
//
// The forms emit every object's keys in byte order, each key once; ExtraKeys
// interleaves a record's free-keyed map with its declared keys. Internal to
// the session writers.
#pragma once

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "core/util/json_writer.hpp"
#include "core/util/number_format.hpp"
#include "core/util/utf8.hpp"

namespace kv::core::detail {

using Json = nlohmann::json;

class TextSink {
  public:
    // Appends to `out`; the text is complete once the sink is destroyed.
    explicit TextSink(std::string& out) : out_(out), len_(out.size()) {}
    ~TextSink() { out_.resize(len_); }
    TextSink(const TextSink&) = delete;
    TextSink& operator=(const TextSink&) = delete;

    void begin_object() { open('{'); }
    void end_object() { close('}'); }
    void begin_array() { open('['); }
    void end_array() { close(']'); }

    // A key the forms spell as a literal: plain ASCII, never escaped.
    template <std::size_t N>
    void key(const char (&k)[N]) {
        char* p = room(N + 2);
        *p++ = '"';
        std::memcpy(p, k, N - 1);
        p += N - 1;
        *p++ = '"';
        *p++ = ':';
        done(p);
        comma_ = false;
    }
    void key(std::string_view k) {
        quoted(k, true);
        comma_ = false;
    }

    void f64(double v) {
        char* p = room(40);
        if (!std::isfinite(v)) {
            p = put(p, "null");
        } else if (v != 0.0 && std::abs(v) < 1e15 && v == std::trunc(v)) {
            // Whole values print as the integer and ".0", as the shared
            // formatter does; this skips its general shortest-digits path.
            p = std::to_chars(p, p + 24, static_cast<std::int64_t>(v)).ptr;
            p = put(p, ".0");
        } else if (char* q = short_decimal(p, v)) {
            p = q;
        } else if (std::abs(v) >= 1e-5 && std::abs(v) < 1e15) {
            // Plain notation with the shortest round-trip digits, which is
            // what the shared formatter prints in this range.
            p = std::to_chars(p, p + 40, v, std::chars_format::fixed).ptr;
        } else {
            std::string text;  // fits the small-string buffer
            append_number(text, v);
            p = put(p, text);
        }
        done(p);
    }
    void u64(std::uint64_t v) { integer(v); }
    void i64(std::int64_t v) { integer(v); }
    void boolean(bool v) {
        done(put(room(8), v ? std::string_view("true") : std::string_view("false")));
    }
    void null() { done(put(room(8), "null")); }
    void string(std::string_view s) {
        quoted(s, false);
        comma_ = true;
    }
    void raw(const Json& v) {
        std::string text;
        append_json(text, v);
        done(put(room(text.size()), text));
    }

  private:
    // Space for `n` more bytes after a separator when one is due; returns
    // where to write.
    char* room(std::size_t n) {
        if (len_ + n + 1 > out_.size()) grow(len_ + n + 1);
        char* p = out_.data() + len_;
        if (comma_) *p++ = ',';
        return p;
    }
    // Uses reserved capacity before growing geometrically. The new bytes are
    // left as they are (no zero fill): the sink writes them before it reads
    // them, and what it never writes is cut off at the end.
    [[gnu::noinline]] void grow(std::size_t need) {
        const std::size_t grown = std::max({need, out_.capacity(), out_.size() * 2});
        out_.resize_and_overwrite(grown, [](char*, std::size_t n) { return n; });
    }
    // Beats, gains and pans are mostly short decimals (0.25, 1.5, -0.125).
    // When m / 10^k equals v exactly for some k up to 6, "m·10^-k" parses back
    // to v, and the first such k gives the shortest digits; below 1e9 a step
    // of 10^-6 exceeds two ulps, so no other m of that length could. Returns
    // nullptr when v is not such a value.
    static char* short_decimal(char* p, double v) {
        static constexpr double kPow10[] = {1.0, 10.0, 100.0, 1e3, 1e4, 1e5, 1e6};
        static constexpr std::int64_t kPow10i[] = {1, 10, 100, 1000, 10000, 100000, 1000000};
        const double a = std::abs(v);
        if (!(a >= 1e-5 && a < 1e9)) return nullptr;
        for (int k = 1; k <= 6; ++k) {
            const double m = std::round(a * kPow10[k]);
            if (m / kPow10[k] != a) continue;
            const auto mi = static_cast<std::int64_t>(m);
            if (v < 0) *p++ = '-';
            p = std::to_chars(p, p + 24, mi / kPow10i[k]).ptr;
            *p++ = '.';
            std::int64_t frac = mi % kPow10i[k];
            for (int d = k - 1; d >= 0; --d) {
                p[d] = static_cast<char>('0' + frac % 10);
                frac /= 10;
            }
            return p + k;
        }
        return nullptr;
    }
    void done(char* end) {
        len_ = static_cast<std::size_t>(end - out_.data());
        comma_ = true;
    }
    static char* put(char* p, std::string_view s) {
        std::memcpy(p, s.data(), s.size());
        return p + s.size();
    }
    void open(char c) {
        char* p = room(1);
        *p++ = c;
        done(p);
        comma_ = false;
    }
    void close(char c) {
        comma_ = false;
        char* p = room(1);
        *p++ = c;
        done(p);
    }
    template <class I>
    void integer(I v) {
        char* p = room(24);
        done(std::to_chars(p, p + 24, v).ptr);
    }
    // A string literal (and, for a key, its colon). Most texts need no
    // escaping and are valid UTF-8, so they are copied whole; the others take
    // the shared writer, which also replaces invalid UTF-8.
    void quoted(std::string_view s, bool colon) {
        bool plain = true;
        bool ascii = true;
        for (char c : s) {
            if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20) {
                plain = false;
                break;
            }
            if (static_cast<unsigned char>(c) >= 0x80) ascii = false;
        }
        if (plain && !ascii) plain = is_valid_utf8(s);
        if (plain) {
            char* p = room(s.size() + 3);
            *p++ = '"';
            p = put(p, s);
            *p++ = '"';
            if (colon) *p++ = ':';
            done(p);
            return;
        }
        std::string text;
        append_json_string(text, s);
        if (colon) text.push_back(':');
        done(put(room(text.size()), text));
    }

    std::string& out_;
    std::size_t len_;     // bytes written; out_ is longer while the sink works
    bool comma_ = false;  // the next key or element needs a separator
};

class ValueSink {
  public:
    void begin_object() { open(Json::object()); }
    void end_object() { stack_.pop_back(); }
    void begin_array() { open(Json::array()); }
    void end_array() { stack_.pop_back(); }

    void key(std::string_view k) { key_.assign(k); }

    void f64(double v) { slot() = Json(v); }  // a float even when whole
    void u64(std::uint64_t v) { slot() = Json(v); }
    void i64(std::int64_t v) { slot() = Json(v); }
    void boolean(bool v) { slot() = Json(v); }
    void null() { slot() = Json(nullptr); }
    void string(std::string_view s) { slot() = Json(std::string(s)); }
    void raw(const Json& v) { slot() = v; }

    [[nodiscard]] Json take() { return std::move(root_); }

  private:
    Json& slot() {
        if (stack_.empty()) return root_;
        Json& top = *stack_.back();
        if (top.is_array()) {
            auto& list = top.get_ref<Json::array_t&>();
            list.emplace_back();
            return list.back();
        }
        auto& obj = top.get_ref<Json::object_t&>();
        // Keys arrive in order, so each insertion lands at the end.
        return obj.emplace_hint(obj.end(), key_, nullptr)->second;
    }
    void open(Json v) {
        Json& s = slot();
        s = std::move(v);
        stack_.push_back(&s);
    }

    Json root_;
    // Open containers; an element's address stays valid while it is open
    // because its parent gains no elements meanwhile.
    std::vector<Json*> stack_;
    std::string key_;
};

// Writes a record's free-keyed entries between its declared keys, all in byte
// order. Call before(key) just before writing a declared key that is
// present: it writes the free entries that sort before it and tells whether
// the declared value is to be written (an equal free key replaces it unless
// the declared value wins). rest() writes what is left.
template <class Sink>
class ExtraKeys {
  public:
    using Map = std::map<std::string, Json>;
    ExtraKeys(Sink& sink, const Map& extra) : sink_(sink), it_(extra.begin()), end_(extra.end()) {}

    [[nodiscard]] bool before(std::string_view key, bool declared_wins = false) {
        while (it_ != end_ && std::string_view(it_->first) < key) write_next();
        if (it_ == end_ || std::string_view(it_->first) != key) return true;
        if (declared_wins) {
            ++it_;
            return true;
        }
        write_next();
        return false;
    }
    void rest() {
        while (it_ != end_) write_next();
    }

  private:
    void write_next() {
        sink_.key(it_->first);
        sink_.raw(it_->second);
        ++it_;
    }

    Sink& sink_;
    Map::const_iterator it_;
    Map::const_iterator end_;
};

}  // namespace kv::core::detail
