/*
 * Pins down how JSON text becomes BufferedValue trees: number kinds, error texts with their
 * positions, string borrowing, member order and the limits on depth and value count. Most tests go
 * through scan_json(), which takes a whole text. The budget and skipping tests drive a JsonScanner
 * by hand, peeking past whitespace before asking for a value. Strings in a tree may point into the
 * scanned text, so that text must outlive the tree unless detach() is called.
 */
#include "core/reader/json_scanner.hpp"

#include <cmath>
#include <string>

#include <gtest/gtest.h>

namespace kv::core {
namespace {

// Gives "<ok>" for success, so that a text that scans by mistake shows up as a plain string
// mismatch in the tables.
std::string error_text(std::string_view text) {
    auto r = scan_json(text);
    return r ? std::string("<ok>") : r.error().text();
}

TEST(JsonScanner, ClassifiesNumbersWhenScanning) {
    struct Case {
        const char* text;
        ValueKind kind;
    };
    // The kind follows from how the number is written and whether it fits. 18446744073709551615 is
    // 2^64-1 and stays UInt, and one more turns it into Float; likewise -2^63 is Int and one less
    // is Float. A fraction or exponent makes a Float even of a whole value, and so does -0,
    // because an integer could not keep its sign.
    const Case cases[] = {
        {"0", ValueKind::UInt},
        {"18446744073709551615", ValueKind::UInt},
        {"-1", ValueKind::Int},
        {"-9223372036854775808", ValueKind::Int},
        {"-0", ValueKind::Float},
        {"1.0", ValueKind::Float},
        {"1e3", ValueKind::Float},
        {"1E+2", ValueKind::Float},
        {"18446744073709551616", ValueKind::Float},
        {"-9223372036854775809", ValueKind::Float},
    };
    for (const auto& c : cases) {
        auto v = scan_json(c.text);
        ASSERT_TRUE(v) << c.text << ": " << v.error().text();
        EXPECT_EQ(v->kind(), c.kind) << c.text;
    }
    EXPECT_EQ(scan_json("18446744073709551615")->as_uint(), 18446744073709551615ull);
    EXPECT_EQ(scan_json("-9223372036854775808")->as_int(), INT64_MIN);
    EXPECT_TRUE(std::signbit(scan_json("-0")->as_float()));
    // 2^64 is a power of two, so a double holds it exactly and the comparison needs no tolerance.
    EXPECT_EQ(scan_json("18446744073709551616")->as_float(), 18446744073709551616.0);
    EXPECT_EQ(scan_json("1E+2")->as_float(), 100.0);
}

TEST(JsonScanner, FloatsBeyondRangeFailAndTinyOnesBecomeZero) {
    // A double ends near 1.8e308, so 1e400 is an error and not infinity. The column is that of the
    // number's last digit.
    EXPECT_EQ(error_text("1e400"), "number out of range at line 1 column 5");
    EXPECT_EQ(error_text("[-1e400]"), "number out of range at line 1 column 7");
    auto tiny = scan_json("1e-400");
    ASSERT_TRUE(tiny);
    EXPECT_EQ(tiny->as_float(), 0.0);
    // Zero and negative zero compare equal, so the sign has to be checked apart from the value.
    EXPECT_FALSE(std::signbit(tiny->as_float()));
    auto neg_tiny = scan_json("-1e-400");
    ASSERT_TRUE(neg_tiny);
    EXPECT_TRUE(std::signbit(neg_tiny->as_float()));
    EXPECT_EQ(scan_json("5e-324")->as_float(), 5e-324);  // subnormals are kept
}

TEST(JsonScanner, SyntaxErrorsNameTheFaultAndWhereTheScanStood) {
    struct Case {
        const char* text;
        const char* error;
    };
    // Columns count bytes from 1 and start again after a newline. A fault at a byte names that
    // byte's column: in [1,] the bracket is byte 4. At the end of the text the column is the
    // number of bytes already read on the line, hence 0 for an empty text. The EOF wording depends
    // on what was still awaited: "[1" would lack a list end, while "[1," lacks a value.
    const Case cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"   ", "EOF while parsing a value at line 1 column 3"},
        {"x", "expected value at line 1 column 1"},
        {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
        {"\f1", "expected value at line 1 column 1"},
        {"01", "invalid number at line 1 column 2"},
        {"-", "EOF while parsing a value at line 1 column 1"},
        {"-a", "invalid number at line 1 column 2"},
        {"1.", "EOF while parsing a value at line 1 column 2"},
        {"1.a", "invalid number at line 1 column 3"},
        {"1e+", "EOF while parsing a value at line 1 column 3"},
        {"tru", "EOF while parsing a value at line 1 column 3"},
        {"trux", "expected ident at line 1 column 4"},
        {"nul", "EOF while parsing a value at line 1 column 3"},
        {"[1,2", "EOF while parsing a list at line 1 column 4"},
        {"[", "EOF while parsing a list at line 1 column 1"},
        {"[1,", "EOF while parsing a value at line 1 column 3"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"{", "EOF while parsing an object at line 1 column 1"},
        {"{\"a\" 1}", "expected `:` at line 1 column 6"},
        {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
        {"{a:1}", "key must be a string at line 1 column 2"},
        {"{\"a\":1,}", "trailing comma at line 1 column 8"},
        {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
        // After a comma an object wants a key, a list a value.
        {"{\"a\":1,", "EOF while parsing an object at line 1 column 7"},
        {"{\"a\":1, ", "EOF while parsing an object at line 1 column 8"},
        {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
        {"{\"a\":1 \"b\"}", "expected `,` or `}` at line 1 column 8"},
        {"\"abc", "EOF while parsing a string at line 1 column 4"},
        {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"\"a\\x\"", "invalid escape at line 1 column 4"},
        {"\"\\u12\"", "EOF while parsing a string at line 1 column 6"},
        {"\"\\u12G4\"", "invalid escape at line 1 column 6"},
        {"\"\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 7"},
        {"\"\\uD800\"", "unexpected end of hex escape at line 1 column 8"},
        {"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
        {"1 2", "trailing characters at line 1 column 3"},
        {"[1,\n 2,\n x]", "expected value at line 3 column 2"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_text(c.text), c.error) << "input: " << c.text;
}

TEST(JsonScanner, OnlyFourWhitespaceCharacters) {
    auto v = scan_json(" \t\r\n 7 \n\t");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->as_uint(), 7u);
    // A vertical tab counts as whitespace in C's isspace() but not in JSON, so here it is trailing
    // text.
    EXPECT_EQ(error_text("7\v"), "trailing characters at line 1 column 2");
}

TEST(JsonScanner, ResolvesEscapesAndBorrowsPlainText) {
    auto v = scan_json(R"(["plain", "\u0041\n\"\/\\", "\uD83D\uDE00"])");
    ASSERT_TRUE(v) << v.error().text();
    const auto& list = v->as_list();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].as_string(), "plain");
    // A string without escapes can be a view into the scanned text. One with escapes differs from
    // its source bytes and needs storage of its own.
    EXPECT_TRUE(std::get<BufferedString>(list[0].data).is_borrowed());
    EXPECT_EQ(list[1].as_string(), "A\n\"/\\");
    EXPECT_FALSE(std::get<BufferedString>(list[1].data).is_borrowed());
    // The two escapes are a surrogate pair for one code point: 0x10000 + 0x3D * 0x400 + 0x200 =
    // 0x1F600, which takes four bytes in UTF-8.
    EXPECT_EQ(list[2].as_string(), "\xF0\x9F\x98\x80");
}

TEST(JsonScanner, KeepsMembersInTextOrderWithDuplicates) {
    auto v = scan_json(R"({"b":1,"a":2,"b":3})");
    ASSERT_TRUE(v);
    const auto& m = v->as_members();
    // The scanner does not merge repeated keys. Whoever reads the tree decides whether a repeat is
    // an error or the later value wins.
    ASSERT_EQ(m.size(), 3u);
    EXPECT_EQ(m[0].key.view(), "b");
    EXPECT_EQ(m[1].key.view(), "a");
    EXPECT_EQ(m[2].key.view(), "b");
    EXPECT_EQ(m[2].value.as_uint(), 3u);
}

TEST(JsonScanner, AtMost127LevelsOpen) {
    const std::string ok = std::string(127, '[') + std::string(127, ']');
    EXPECT_TRUE(scan_json(ok));
    const std::string deep = std::string(128, '[') + std::string(128, ']');
    // The error comes at the 128th opening bracket, before any closing one is seen.
    EXPECT_EQ(error_text(deep), "recursion limit exceeded at line 1 column 128");
    std::string mixed;
    // Lists and objects share one depth count. Each round opens two levels with 6 characters, so
    // 64 rounds reach level 128 at column 64 * 6 = 384.
    for (int i = 0; i < 64; ++i) mixed += "{\"k\":[";
    EXPECT_EQ(error_text(mixed), "recursion limit exceeded at line 1 column 384");
}

TEST(JsonScanner, ValueBudgetBoundsTheWork) {
    auto scan_with = [](std::string_view text, std::size_t budget) {
        // scan_json() takes no budget here, so the small limits are given to the scanner directly.
        // Text after the first value is not looked at.
        JsonScanner s(text, budget);
        (void)s.peek_after_whitespace();
        auto v = s.scan_value();
        return v ? std::string("<ok>") : v.error().text();
    };
    // Every scalar, list, object and member value counts one; keys do not.
    EXPECT_EQ(scan_with("[1,2,3]", 4), "<ok>");
    // Four values: the outer object, the list, its 1 and the empty object.
    EXPECT_EQ(scan_with(R"({"a":[1],"b":{}})", 4), "<ok>");
    EXPECT_EQ(scan_with("[1,2,3,4]", 4), "value budget exceeded: a text may hold at most 4 values at line 1 column 8");
    // The outer object, the list, its 1 and the inner object use up the four, so the 0 at column
    // 19 is one too many.
    EXPECT_EQ(scan_with(R"({"a":[1],"b":{"c":0}})", 4),
              "value budget exceeded: a text may hold at most 4 values at line 1 column 19");

    // The default holds a list of exactly its size and refuses one more.
    EXPECT_EQ(JsonScanner::default_value_budget, std::size_t{1} << 22);
    // The list itself counts one, so it may hold budget - 1 elements. The first 0 is already there
    // and the loop adds budget - 2 more.
    std::string text = "[0";
    for (std::size_t i = 2; i < JsonScanner::default_value_budget; ++i) text += ",0";
    text += "]";
    EXPECT_EQ(error_text(text), "<ok>");
    // Turns the closing bracket into a comma and appends one more element, which spares building
    // the long text twice.
    text.back() = ',';
    text += "0]";
    // The first 61 characters end just after "values", which leaves the position out of the
    // comparison.
    EXPECT_EQ(error_text(text).substr(0, 61), "value budget exceeded: a text may hold at most 4194304 values");
}

TEST(JsonScanner, SkippingChecksWithoutBuilding) {
    auto skip = [](std::string_view text) {
        JsonScanner s(text);
        (void)s.peek_after_whitespace();
        auto st = s.skip_value();
        if (!st) return st.error().text();
        // A peek of -1 means the end of the text, which shows that skipping consumed the value
        // completely.
        return s.peek_after_whitespace() == -1 ? std::string("<ok>") : std::string("<rest>");
    };
    EXPECT_EQ(skip(R"({"a":[1,{"b":"x\u0041"}],"c":null})"), "<ok>");
    EXPECT_EQ(skip(R"(["\x"])"), "invalid escape at line 1 column 4");
    EXPECT_EQ(skip(R"({"a":1,})"), "trailing comma at line 1 column 8");
    // Skipping keeps the same depth limit as building, and no closing brackets are needed to reach
    // it.
    EXPECT_EQ(skip(std::string(128, '[')), "recursion limit exceeded at line 1 column 128");
    EXPECT_EQ(skip("\"abc"), "EOF while parsing a string at line 1 column 4");
}

TEST(JsonScanner, DetachedValuesOutliveTheirText) {
    BufferedValue v;
    {
        std::string text = R"({"key":["text"]})";
        auto r = scan_json(text);
        ASSERT_TRUE(r);
        v = std::move(*r);
        // Neither the key nor the nested string has escapes, so both still point into text. This
        // must run before text changes, and it has to reach nested values as well.
        detach(v);
        // Overwriting the characters makes a leftover view show x's, instead of perhaps still
        // finding the old bytes after the string is gone.
        text.assign(text.size(), 'x');
    }
    EXPECT_EQ(v.as_members()[0].key.view(), "key");
    EXPECT_EQ(v.as_members()[0].value.as_list()[0].as_string(), "text");
}

TEST(ValueDescription, NamesEachKindAsMessagesDo) {
    struct Case {
        const char* text;
        const char* described;
    };
    const Case cases[] = {
        {"null", "null"},
        {"true", "boolean `true`"},
        {"false", "boolean `false`"},
        {"5", "integer `5`"},
        {"-1", "integer `-1`"},
        {"48000.0", "floating point `48000.0`"},
        {"-0", "floating point `-0.0`"},
        {"1e3", "floating point `1000.0`"},
        {"1e16", "floating point `1e16`"},
        {"0.00001", "floating point `0.00001`"},
        {"1e-6", "floating point `1e-6`"},
        {"18446744073709551616", "floating point `1.8446744073709552e19`"},
        {R"("a\"b\\c\n\u0001")", R"(string "a\"b\\c\n\u{1}")"},
        {"[1]", "sequence"},
        {"{}", "map"},
    };
    for (const auto& c : cases) {
        auto v = scan_json(c.text);
        ASSERT_TRUE(v) << c.text;
        EXPECT_EQ(describe_value(*v), c.described) << c.text;
    }
}

}  // namespace
}  // namespace kv::core
