// One JSON value as the scanner buffers it between reading the text and
// reading a record from it. Unlike a JSON tree it keeps what the readers
// must judge: members in text order with duplicate keys, integers apart from
// floats ("-0" and 1.0 are floats), and strings without escapes as views into
// the scanned text (so the text must outlive the value until `detach`).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kv::core {

// Text borrowed from the scanned frame or owned (escapes resolved). Moving
// keeps the view valid: owned bytes live on the heap.
class BufferedString {
public:
    BufferedString() = default;
    [[nodiscard]] static BufferedString borrowed(std::string_view text) noexcept {
        BufferedString s;
        s.view_ = text;
        return s;
    }
    [[nodiscard]] static BufferedString owned(std::string_view text);

    BufferedString(BufferedString&&) noexcept = default;
    BufferedString& operator=(BufferedString&&) noexcept = default;
    BufferedString(const BufferedString& other) { *this = other; }
    BufferedString& operator=(const BufferedString& other);

    [[nodiscard]] std::string_view view() const noexcept { return view_; }
    [[nodiscard]] bool is_borrowed() const noexcept { return owned_ == nullptr && !view_.empty(); }
    // Makes a borrowed text its own copy, so it survives the frame.
    void detach();

private:
    std::string_view view_;
    std::unique_ptr<char[]> owned_;
};

enum class ValueKind : std::uint8_t { Null, Bool, UInt, Int, Float, String, List, Map };

struct BufferedMember;

struct BufferedValue {
    using List = std::vector<BufferedValue>;
    using Members = std::vector<BufferedMember>;
    // Alternatives in ValueKind order.
    using Storage = std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, BufferedString,
                                 List, Members>;
    Storage data;

    // Special members are defined below BufferedMember, which must be
    // complete before the storage's members can be made or destroyed.
    BufferedValue();
    explicit BufferedValue(Storage s);
    BufferedValue(const BufferedValue&);
    BufferedValue(BufferedValue&&) noexcept;
    BufferedValue& operator=(const BufferedValue&);
    BufferedValue& operator=(BufferedValue&&) noexcept;
    ~BufferedValue();

    [[nodiscard]] ValueKind kind() const noexcept { return static_cast<ValueKind>(data.index()); }
    [[nodiscard]] bool is_null() const noexcept { return data.index() == 0; }
    [[nodiscard]] bool as_bool() const { return std::get<bool>(data); }
    [[nodiscard]] std::uint64_t as_uint() const { return std::get<std::uint64_t>(data); }
    [[nodiscard]] std::int64_t as_int() const { return std::get<std::int64_t>(data); }
    [[nodiscard]] double as_float() const { return std::get<double>(data); }
    [[nodiscard]] std::string_view as_string() const { return std::get<BufferedString>(data).view(); }
    [[nodiscard]] List& as_list() { return std::get<List>(data); }
    [[nodiscard]] const List& as_list() const { return std::get<List>(data); }
    [[nodiscard]] Members& as_members() { return std::get<Members>(data); }
    [[nodiscard]] const Members& as_members() const { return std::get<Members>(data); }
};

struct BufferedMember {
    BufferedString key;
    BufferedValue value;
};

inline BufferedValue::BufferedValue() = default;
inline BufferedValue::BufferedValue(Storage s) : data(std::move(s)) {}
inline BufferedValue::BufferedValue(const BufferedValue&) = default;
inline BufferedValue::BufferedValue(BufferedValue&&) noexcept = default;
inline BufferedValue& BufferedValue::operator=(const BufferedValue&) = default;
inline BufferedValue& BufferedValue::operator=(BufferedValue&&) noexcept = default;
inline BufferedValue::~BufferedValue() = default;

// What the envelope hands a record reader: an object's members (without the
// tag member) in arrival order, or an array's elements after the tag.
struct CommandPayload {
    enum class Form : std::uint8_t { Pairs, Elements };
    Form form = Form::Pairs;
    BufferedValue::Members pairs;
    BufferedValue::List elements;
};

// Converts every borrowed text inside to an owned copy.
void detach(BufferedValue& value);
void detach(CommandPayload& payload);

// How a value is named in messages: "null", "boolean `true`", "integer `-1`",
// "floating point `48000.0`", "string \"x\"", "sequence", "map".
[[nodiscard]] std::string describe_value(const BufferedValue& value);
void append_value_description(std::string& out, const BufferedValue& value);
// The string form of the above: string "…" with quote, backslash and control
// characters escaped.
void append_string_description(std::string& out, std::string_view text);

}  // namespace kv::core
