/*
 * Checks the tuning mode reader and two JSON helpers by their exact results and error texts. The
 * mode test turns each literal into a value tree with scan_json() and then hands that tree over to
 * read_insert_tuning_mode(). The helper tests use nlohmann trees and need no scanner.
 */
#include "core/reader/insert_tuning_mode.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/reader/json_scanner.hpp"
#include "core/reader/json_tree_helpers.hpp"

namespace kv::core {
namespace {

TEST(InsertTuningMode, NamesObjectsAndTheirErrors) {
    struct Case {
        const char* text;
        std::optional<InsertTuningMode> mode;
        const char* error;
    };
    // A mode may be a bare string or a map with one key, whose value must be null or an empty map.
    // A map with contents, such as {"x":1}, is refused.
    const Case cases[] = {
        {R"("mpe")", InsertTuningMode::Mpe, ""},
        {R"({"off":null})", InsertTuningMode::Off, ""},
        {R"({"auto":{}})", InsertTuningMode::Auto, ""},
        {R"({"auto":1})", {}, "invalid type: integer `1`, expected unit"},
        {R"({"auto":{"x":1}})", {}, "invalid type: map, expected unit"},
        // The name is judged before the value.
        {R"({"MPE":1})", {}, "unknown variant `MPE`, expected one of `auto`, `mpe`, `off`"},
        {R"("MPE")", {}, "unknown variant `MPE`, expected one of `auto`, `mpe`, `off`"},
        {R"({})", {}, "invalid value: map, expected map with a single key"},
        {R"({"auto":null,"off":null})", {}, "invalid value: map, expected map with a single key"},
        {"3", {}, "invalid type: integer `3`, expected string or map"},
        {"null", {}, "invalid type: null, expected string or map"},
        {"[\"mpe\"]", {}, "invalid type: sequence, expected string or map"},
    };
    for (const auto& c : cases) {
        auto v = scan_json(c.text);
        ASSERT_TRUE(v) << c.text;
        auto m = read_insert_tuning_mode(std::move(*v));
        // An empty mode marks a row that must fail; the error column is read just for those rows.
        if (c.mode) {
            ASSERT_TRUE(m) << c.text << ": " << m.error().text();
            EXPECT_EQ(*m, *c.mode) << c.text;
        } else {
            ASSERT_FALSE(m) << c.text;
            EXPECT_EQ(m.error().text(), c.error) << c.text;
        }
    }
}

TEST(JsonTreeHelpers, TakeU8MapValue) {
    const nlohmann::json obj = nlohmann::json::parse(R"({"a":60,"b":60.0,"c":300,"d":-1,"e":"x","f":null})");
    // The number must be written as an integer: 60.0 fails by type, while 300 and -1 fail by
    // range.
    EXPECT_EQ(*take_u8_map_value(&obj["a"]), 60);
    EXPECT_EQ(take_u8_map_value(&obj["b"]).error().message, "invalid type: floating point `60.0`, expected u8");
    EXPECT_EQ(take_u8_map_value(&obj["c"]).error().message, "invalid value: integer `300`, expected u8");
    EXPECT_EQ(take_u8_map_value(&obj["d"]).error().message, "invalid value: integer `-1`, expected u8");
    EXPECT_EQ(take_u8_map_value(&obj["e"]).error().message, "invalid type: string \"x\", expected u8");
    EXPECT_EQ(take_u8_map_value(&obj["f"]).error().message, "invalid type: null, expected u8");
    // A null pointer stands for an absent member and gets its own message, unlike a member holding
    // JSON null.
    EXPECT_EQ(take_u8_map_value(nullptr).error().message, "value is missing");
}

TEST(JsonTreeHelpers, ArrayOfStrings) {
    const std::vector<std::string> names{"b", "a", ""};
    EXPECT_EQ(json_array_of_strings(names).dump(), R"(["b","a",""])");
    // No names must still give an array; a default nlohmann value would dump as null.
    EXPECT_EQ(json_array_of_strings({}).dump(), "[]");
}

}  // namespace
}  // namespace kv::core
