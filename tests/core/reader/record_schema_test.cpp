/*
 * Tests how scanned values are read into C++ records and plain types, and the exact wording when
 * that fails. A constexpr schema ties record members to keys and presence rules; its read() walks
 * an object or an array and fills a record that the caller has already constructed, so defaults
 * are whatever the record held before. The tests on value readers then cover the conversions for
 * single values, lists, maps and optionals. Each text passes through scan() first, and the
 * resulting tree is consumed by the reader.
 */
#include "core/reader/record_schema.hpp"

#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/reader/json_scanner.hpp"
#include "core/reader/value_readers.hpp"

namespace kv::core {
namespace {

// A text that does not scan marks the test as failed but still returns a default value, so the
// caller can go on. The result may point into the text, which must stay alive until the reader is
// done.
BufferedValue scan(std::string_view text) {
    auto v = scan_json(text);
    EXPECT_TRUE(v) << text;
    return v ? std::move(*v) : BufferedValue{};
}

// One record with every presence kind.
struct Probe {
    std::string name;                  // required
    std::optional<double> gain;        // optional
    std::uint32_t rate = 44100;        // defaulted
    std::optional<std::string> track;  // optional, element needed in the array form
    nlohmann::json doc;                // defaulted raw value
};

using enum Presence;
// Keys default to the member names, presences to Required (Optional for a
// std::optional member).
constexpr auto probe_schema =
    record_schema(field<&Probe::name>(), field<&Probe::gain>(), field<&Probe::rate>(Defaulted),
                  field<&Probe::track>(OptionalNoPositionalDefault), field<&Probe::doc>(Defaulted));
// Has the same fields as probe_schema in the same order; just the kind and the name differ, which
// changes the wording of messages and not the rules.
constexpr auto probe_variant =
    named_schema(SchemaKind::Variant, "Probe", field<&Probe::name>(), field<&Probe::gain>(),
                 field<&Probe::rate>(Defaulted), field<&Probe::track>(OptionalNoPositionalDefault),
                 field<&Probe::doc>(Defaulted));
using ProbeSchema = decltype(probe_schema);

// Starts from a fresh Probe on each call, so defaults such as rate 44100 come from its
// initializers. On failure the partly filled record is dropped and the error alone is returned.
ReadResult<Probe> read_probe(std::string_view text, const ProbeSchema& schema = probe_schema) {
    Probe p;
    if (auto st = schema.read(scan(text), p); !st) return std::unexpected(st.error());
    return p;
}

std::string probe_error(std::string_view text, const ProbeSchema& schema = probe_schema) {
    auto r = read_probe(text, schema);
    return r ? std::string("<ok>") : r.error().text();
}

TEST(RecordSchema, KeysAndNamesDefaultFromTheRecord) {
    // The erased form gives the schema as plain data: name, kind and the fields in the order they
    // were declared, which is also their order in the array form.
    const RecordSchema erased = probe_schema.erased();
    EXPECT_EQ(erased.name, "Probe");
    EXPECT_EQ(erased.kind, SchemaKind::Struct);
    ASSERT_EQ(erased.fields.size(), 5u);
    const char* keys[] = {"name", "gain", "rate", "track", "doc"};
    const Presence presences[] = {Required, Optional, Defaulted, OptionalNoPositionalDefault, Defaulted};
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(erased.fields[i].key, keys[i]);
        EXPECT_EQ(erased.fields[i].presence, presences[i]) << keys[i];
    }
    // The key can differ from the member name when it is given explicitly. Being constexpr, this
    // and the name helpers are checked while compiling.
    constexpr auto renamed = record_schema(field<&Probe::rate>(Defaulted, "sampleRate"));
    static_assert(renamed.fields[0].key == "sampleRate");
    static_assert(type_name<Probe>() == "Probe");
    static_assert(member_name<&Probe::doc>() == "doc");
}

TEST(RecordSchema, ObjectFormFillsFieldsAndDefaults) {
    // Keys are matched by exact case, so "Name" is an unknown key and its 1 never reaches the
    // string member. Unknown keys are skipped whatever they hold. A null gain counts as no value.
    auto p = read_probe(R"({"Name":1,"name":"a","extra":[1,{"x":null}],"gain":null})");
    ASSERT_TRUE(p) << p.error().text();
    EXPECT_EQ(p->name, "a");
    EXPECT_FALSE(p->gain.has_value());
    EXPECT_EQ(p->rate, 44100u);
    EXPECT_FALSE(p->track.has_value());
    EXPECT_TRUE(p->doc.is_null());

    // The order of keys does not matter in the object form, and the integer 2 is accepted for a
    // double.
    auto q = read_probe(R"({"doc":{"b":1,"a":[2.0],"b":-3},"rate":7,"gain":2,"name":"n","track":"t"})");
    ASSERT_TRUE(q) << q.error().text();
    EXPECT_EQ(q->rate, 7u);
    EXPECT_EQ(q->gain, 2.0);
    EXPECT_EQ(q->track, "t");
    // Objects inside a raw value are sorted, the last duplicate wins, and
    // integers stay integers.
    EXPECT_EQ(q->doc.dump(), R"({"a":[2.0],"b":-3})");
    EXPECT_TRUE(q->doc["b"].is_number_integer());
}

TEST(RecordSchema, ObjectFormErrorsInTheirOrder) {
    struct Case {
        const char* text;
        const char* error;
    };
    // Members are handled in text order and the first fault ends the read; missing fields are
    // judged after the last member. A null still marks its key as seen: the second gain is a
    // duplicate although the first left the optional empty. So presence cannot be told from the
    // member's value.
    const Case cases[] = {
        {R"({})", "missing field `name`"},
        {R"({"gain":1})", "missing field `name`"},
        // The repeated key fails before its (bad) value is looked at.
        {R"({"name":"a","name":5})", "duplicate field `name`"},
        {R"({"gain":null,"gain":1,"name":"a"})", "duplicate field `gain`"},
        {R"({"gain":"x"})", "invalid type: string \"x\", expected f64"},
        // A wrong value comes before the missing field.
        {R"({"rate":1.0})", "invalid type: floating point `1.0`, expected u32"},
        {R"({"name":"a","rate":null})", "invalid type: null, expected u32"},
        {R"({"name":"a","rate":-1})", "invalid value: integer `-1`, expected u32"},
        {R"({"name":null})", "invalid type: null, expected a string"},
        {R"(5)", "invalid type: integer `5`, expected struct Probe"},
        {R"("x")", "invalid type: string \"x\", expected struct Probe"},
    };
    for (const auto& c : cases) EXPECT_EQ(probe_error(c.text), c.error) << c.text;
}

TEST(RecordSchema, ArrayFormLengthRules) {
    struct Case {
        const char* text;
        const char* error;
    };
    // When elements run out, the length in the message is the index of the first field that may
    // not be left off, not the number of elements given. For ["a"] that is 3, the index of track,
    // because gain and rate may be missing. When there are too many, it is the full count, 6 or 7
    // here, so the surplus elements are counted to the end.
    const Case cases[] = {
        {R"([])", "invalid length 0, expected struct Probe with 5 elements"},
        // gain and rate may be left off, track may not: its position is named.
        {R"(["a"])", "invalid length 3, expected struct Probe with 5 elements"},
        {R"(["a",null,3])", "invalid length 3, expected struct Probe with 5 elements"},
        {R"(["a",1,2,null,null,6])", "invalid length 6, expected 5 elements in sequence"},
        // Elements are read before the length is judged.
        {R"([1])", "invalid type: integer `1`, expected a string"},
        {R"(["a",1,2,null,null,6,7])", "invalid length 7, expected 5 elements in sequence"},
    };
    for (const auto& c : cases) EXPECT_EQ(probe_error(c.text), c.error) << c.text;
    // A variant schema puts "struct variant EngineAction::" before its name where a struct schema
    // puts "struct".
    EXPECT_EQ(probe_error(R"([])", probe_variant),
              "invalid length 0, expected struct variant EngineAction::Probe with 5 elements");

    // Four elements are enough: track is given as null, and doc, the last field, has a default.
    auto p = read_probe(R"(["a",null,9,null])");
    ASSERT_TRUE(p) << p.error().text();
    EXPECT_EQ(p->rate, 9u);
    EXPECT_TRUE(p->doc.is_null());
}

struct One {
    bool on = false;
};
// A single field is the case where the messages must say "element" and not "elements".
constexpr auto one_schema = named_schema(SchemaKind::Variant, "MtsSetEnabled", field<&One::on>());

TEST(RecordSchema, SingleFieldTextsAreSingular) {
    auto err = [](std::string_view text) {
        One o;
        auto st = one_schema.read(scan(text), o);
        return st ? std::string("<ok>") : st.error().text();
    };
    EXPECT_EQ(err("[]"), "invalid length 0, expected struct variant EngineAction::MtsSetEnabled with 1 element");
    EXPECT_EQ(err("[true,1]"), "invalid length 2, expected 1 element in sequence");
    // The first element is read before the second is counted, so its wrong type wins over the
    // wrong length.
    EXPECT_EQ(err("[1,2]"), "invalid type: integer `1`, expected a boolean");
    // These two rows differ in where the bad value stands. With true first, the repeated key is
    // met before "yes" is read; with "yes" first, the read ends before the repeat.
    EXPECT_EQ(err(R"({"on":true,"on":"yes"})"), "duplicate field `on`");
    EXPECT_EQ(err(R"({"on":"yes","on":true})"), "invalid type: string \"yes\", expected a boolean");
}

struct Flat {
    std::string clip_id;
    std::map<std::string, nlohmann::json> fields;
};
// Keys that no field claims are collected in the map instead of being skipped, each with its raw
// value.
constexpr auto flat_schema = named_schema(SchemaKind::Variant, "SetSessionClipFollowSettings",
                                          field<&Flat::clip_id>(), extra_keys<&Flat::fields>());

TEST(RecordSchema, FlattenedExtraKeysAndObjectOnly) {
    Flat f;
    // A repeated extra key is no error, unlike a repeated field: the later object replaces the 1,
    // so one entry remains. Its keys come out sorted.
    auto st = flat_schema.read(scan(R"({"a":1,"clip_id":"c","a":{"z":1,"y":2}})"), f);
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_EQ(f.clip_id, "c");
    ASSERT_EQ(f.fields.size(), 1u);
    EXPECT_EQ(f.fields["a"].dump(), R"({"y":2,"z":1})");

    Flat g;
    auto dup = flat_schema.read(scan(R"({"clip_id":"c","clip_id":"d"})"), g);
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error().message, "duplicate field `clip_id`");
    // A schema with extra keys has no array form, because an element without a key could not be
    // stored in the map. The half-read g can be used again here since just the error is checked.
    auto arr = flat_schema.read(scan(R"(["c"])"), g);
    ASSERT_FALSE(arr);
    EXPECT_EQ(arr.error().message, "invalid type: sequence, expected struct variant EngineAction::SetSessionClipFollowSettings");
}

// Value readers, one table per type: text in, value or message out.
template <class T>
struct ValueCase {
    const char* text;
    // Empty means the row must fail with the error text. A row that expects an empty string
    // therefore needs std::string() and not {}.
    std::optional<T> value;
    const char* error;
};

// T is named by the caller, because it cannot be deduced from the braced rows. A failed ASSERT
// returns from this function alone: the remaining rows of the table are dropped, but the calling
// test goes on with its next table.
template <class T, class Reader>
void check_cases(Reader reader, std::initializer_list<ValueCase<T>> cases) {
    for (const auto& c : cases) {
        auto r = reader(scan(c.text));
        if (c.value) {
            ASSERT_TRUE(r) << c.text << ": " << r.error().text();
            EXPECT_EQ(*r, *c.value) << c.text;
        } else {
            ASSERT_FALSE(r) << c.text;
            EXPECT_EQ(r.error().text(), c.error) << c.text;
        }
    }
}

TEST(ValueReaders, IntegersTakeOnlyIntegerLiteralsInRange) {
    // The two message forms tell the faults apart: an integer outside the range is an invalid
    // value, anything not written as an integer is an invalid type.
    check_cases<std::uint8_t>(read_u8_value, {
        {"255", 255, ""},
        {"0", 0, ""},
        {"300", {}, "invalid value: integer `300`, expected u8"},
        {"-1", {}, "invalid value: integer `-1`, expected u8"},
        {"60.0", {}, "invalid type: floating point `60.0`, expected u8"},
        {"\"6\"", {}, "invalid type: string \"6\", expected u8"},
    });
    // 1e3 is a whole number and would fit, but its exponent makes it a float when scanned, so it
    // is refused.
    check_cases<std::uint16_t>(read_u16_value, {
        {"65535", 65535, ""},
        {"70000", {}, "invalid value: integer `70000`, expected u16"},
        {"1e3", {}, "invalid type: floating point `1000.0`, expected u16"},
    });
    check_cases<std::uint32_t>(read_u32_value, {
        {"48000", 48000u, ""},
        {"48000.0", {}, "invalid type: floating point `48000.0`, expected u32"},
        {"-0", {}, "invalid type: floating point `-0.0`, expected u32"},
        {"-1", {}, "invalid value: integer `-1`, expected u32"},
        {"4294967296", {}, "invalid value: integer `4294967296`, expected u32"},
        {"true", {}, "invalid type: boolean `true`, expected u32"},
        {"null", {}, "invalid type: null, expected u32"},
        {"[]", {}, "invalid type: sequence, expected u32"},
        {"{}", {}, "invalid type: map, expected u32"},
    });
    // 2^64 fails by type and not by range, because the scanner has already turned it into a float.
    check_cases<std::uint64_t>(read_usize_value, {
        {"18446744073709551615", 18446744073709551615ull, ""},
        {"18446744073709551616", {}, "invalid type: floating point `1.8446744073709552e19`, expected usize"},
        {"-1", {}, "invalid value: integer `-1`, expected usize"},
    });
    check_cases<std::uint64_t>(read_u64_value, {{"-1", {}, "invalid value: integer `-1`, expected u64"},
                                                {"2.0", {}, "invalid type: floating point `2.0`, expected u64"}});
    check_cases<std::int32_t>(read_i32_value, {
        {"-2147483648", INT32_MIN, ""},
        {"2147483648", {}, "invalid value: integer `2147483648`, expected i32"},
        {"-2147483649", {}, "invalid value: integer `-2147483649`, expected i32"},
    });
    // 2^63 still fits the scanner's unsigned kind, so this is a range error, unlike 2^64 above.
    check_cases<std::int64_t>(read_i64_value, {
        {"-9223372036854775808", INT64_MIN, ""},
        {"9223372036854775808", {}, "invalid value: integer `9223372036854775808`, expected i64"},
    });
}

TEST(ValueReaders, FloatsBoolsAndTexts) {
    check_cases<double>(read_f64_value, {
        {"48000", 48000.0, ""},
        {"-7", -7.0, ""},
        {"1e3", 1000.0, ""},
        {"\"1\"", {}, "invalid type: string \"1\", expected f64"},
        {"null", {}, "invalid type: null, expected f64"},
    });
    // Narrowing to float rounds and does not fail. 16777217 is 2^24 + 1, which lies halfway
    // between two floats and goes to the even one, 16777216. 1e39 is above the float maximum of
    // about 3.4e38 and becomes infinity, although it is an ordinary double.
    check_cases<float>(read_f32_value, {
        {"16777217", 16777216.0f, ""},
        {"0.1", 0.1f, ""},
        {"1e39", std::numeric_limits<float>::infinity(), ""},
        {"-1e39", -std::numeric_limits<float>::infinity(), ""},
        {"true", {}, "invalid type: boolean `true`, expected f32"},
    });
    // Too small for a float, so it becomes zero but keeps its sign. It stands outside the table
    // because an equality check cannot see the sign.
    auto tiny = read_f32_value(scan("-1e-50"));
    ASSERT_TRUE(tiny);
    EXPECT_EQ(*tiny, 0.0f);
    EXPECT_TRUE(std::signbit(*tiny));
    check_cases<bool>(read_bool_value, {
        {"false", false, ""},
        {"1", {}, "invalid type: integer `1`, expected a boolean"},
        {"\"true\"", {}, "invalid type: string \"true\", expected a boolean"},
    });
    check_cases<std::string>(read_string_value, {
        {"\"\"", std::string(), ""},
        {"5", {}, "invalid type: integer `5`, expected a string"},
        {"null", {}, "invalid type: null, expected a string"},
    });
}

TEST(ValueReaders, ListsMapsAndOptionals) {
    std::vector<std::string> texts;
    // One bad element fails the whole list, and the message is that of the element.
    auto st = read_value(scan(R"(["a",null])"), texts);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, "invalid type: null, expected a string");
    EXPECT_EQ(read_value(scan("{}"), texts).error().message, "invalid type: map, expected a sequence");

    std::map<std::string, double> map;
    // A map, unlike a record, accepts a repeated key and keeps the later value, so a ends as 3.
    ASSERT_TRUE(read_value(scan(R"({"a":1,"b":2.5,"a":3})"), map));
    EXPECT_EQ(map, (std::map<std::string, double>{{"a", 3.0}, {"b", 2.5}}));
    EXPECT_EQ(read_value(scan(R"({"a":"x"})"), map).error().message, "invalid type: string \"x\", expected f64");
    EXPECT_EQ(read_value(scan("[]"), map).error().message, "invalid type: sequence, expected a map");

    // Starts with a value, so that reading null has to clear it and not merely leave it alone.
    std::optional<std::vector<double>> maybe{std::vector<double>{1.0}};
    ASSERT_TRUE(read_value(scan("null"), maybe));
    EXPECT_FALSE(maybe.has_value());
    // An empty list is a value, and the optional must tell it from null.
    ASSERT_TRUE(read_value(scan("[]"), maybe));
    ASSERT_TRUE(maybe.has_value());
    EXPECT_TRUE(maybe->empty());
}

TEST(ValueReaders, LongListsAreReadWholeWithABoundedFirstReservation) {
    std::string text = "[";
    // Writes 200000 elements, more than the first reservation covers, so the vector has to grow
    // while it is read.
    for (int i = 0; i < 200000; ++i) text += i == 0 ? "0" : ",1.5";
    text += "]";
    std::vector<double> out;
    ASSERT_TRUE(read_value(scan(text), out));
    EXPECT_EQ(out.size(), 200000u);
    // 131072 doubles of 8 bytes make 1 MiB. The cap keeps a long list from claiming its full size
    // up front, while a short one reserves exactly what it needs.
    EXPECT_EQ(list_reservation<double>(200000), 131072u);
    EXPECT_EQ(list_reservation<double>(10), 10u);
}

}  // namespace
}  // namespace kv::core
