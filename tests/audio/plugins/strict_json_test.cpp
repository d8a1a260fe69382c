/*
 * Runs the strict JSON parser over fixed texts and checks both outcomes of its result. On success
 * the tests read the parsed value together with its notes on repeated members; on failure they
 * compare the message word for word, position included.
 */
#include "plugins/strict_json.hpp"

#include <gtest/gtest.h>

namespace {

using kv::plugins::parse_strict_json;

TEST(StrictJson, TreeLikeAnyParserButRepeatsAreNoticed) {
    auto doc = parse_strict_json(R"( [ {"a":1,"b":[{"c":2,"c":3}]}, {"a":1}, [{"x":0,"x":0}], 5 ] )");
    ASSERT_TRUE(doc.has_value()) << doc.error().message;
    // Elements 0 and 2 repeat a member somewhere inside; the last value stays.
    EXPECT_EQ(doc->elements_with_duplicates, (std::vector<std::size_t>{0, 2}));
    EXPECT_FALSE(doc->duplicate_at_top);
    EXPECT_EQ(doc->value.dump(), R"([{"a":1,"b":[{"c":3}]},{"a":1},[{"x":0}],5])");

    // With an object at the top, the repeat of k sets the top flag although it sits one level
    // down, in inner. The list of elements holds array indices, so it stays empty here.
    auto object = parse_strict_json(R"({"path":"/p","inner":{"k":1,"k":2}})");
    ASSERT_TRUE(object.has_value());
    EXPECT_TRUE(object->duplicate_at_top);
    EXPECT_TRUE(object->elements_with_duplicates.empty());

    // The name a occurs as an outer member, as an inner member and as a value. A repeat counts
    // within one object, so this text has none.
    auto clean = parse_strict_json(R"({"a":{"a":1},"b":"a"})");
    ASSERT_TRUE(clean.has_value());
    EXPECT_FALSE(clean->duplicate_at_top);
    // Integers stay integers, escapes are resolved.
    auto typed = parse_strict_json(R"({"n":-4,"f":1.5,"s":"\u00e9"})");
    ASSERT_TRUE(typed.has_value());
    EXPECT_TRUE(typed->value["n"].is_number_integer());
    EXPECT_EQ(typed->value["s"].get<std::string>(), "\xC3\xA9");
}

TEST(StrictJson, ErrorsNameTheFaultAndWhere) {
    struct Case {
        const char* text;
        const char* error;
    };
    const Case cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"[1,2", "EOF while parsing a list at line 1 column 4"},
        {"[] x", "trailing characters at line 1 column 4"},
        {"{\"a\":1,}", "trailing comma at line 1 column 8"},
        {"[\n  nul\n]", "expected ident at line 3 column 0"},  // the line feed was taken
    };
    for (const auto& c : cases) {
        auto doc = parse_strict_json(c.text);
        ASSERT_FALSE(doc.has_value()) << c.text;
        EXPECT_EQ(doc.error().message, c.error) << c.text;
    }
}

}  // namespace
