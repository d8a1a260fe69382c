#include "core/util/json_writer.hpp"

#include <limits>

#include <gtest/gtest.h>

namespace kv::core {
namespace {

TEST(JsonWriter, SortedCompactWithEngineNumbers) {
    nlohmann::json v = {
        {"zeta", 1},
        {"alpha", 48000.0},
        {"Beta", nlohmann::json::array({-2, 1e16, 0.5})},
        {"nested", {{"b", nullptr}, {"a", true}}},
        {"big", std::uint64_t{18446744073709551615ull}},
    };
    EXPECT_EQ(write_json(v),
              R"({"Beta":[-2,1e16,0.5],"alpha":48000.0,"big":18446744073709551615,)"
              R"("nested":{"a":true,"b":null},"zeta":1})");
}

TEST(JsonWriter, NonFiniteNumbersAreNull) {
    nlohmann::json v = nlohmann::json::array({std::numeric_limits<double>::quiet_NaN(),
                                              std::numeric_limits<double>::infinity(),
                                              -std::numeric_limits<double>::infinity()});
    EXPECT_EQ(write_json(v), "[null,null,null]");
}

TEST(JsonWriter, EscapesControlCharactersOnly) {
    nlohmann::json v = std::string("a\"b\\c\n\t\x01/é→");
    EXPECT_EQ(write_json(v), "\"a\\\"b\\\\c\\n\\t\\u0001/é→\"");
}

TEST(JsonWriter, KeysSortByByteValue) {
    nlohmann::json v = {{"é", 1}, {"z", 2}, {"A", 3}};
    EXPECT_EQ(write_json(v), "{\"A\":3,\"z\":2,\"é\":1}");
}

}  // namespace
}  // namespace kv::core
