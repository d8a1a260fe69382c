/*
 * Checks which requests are admitted by their Origin header and token query parameter. One table
 * drives most of it: each row becomes a request that is judged twice, first with no token
 * configured and then with "abc", while one extra origin is configured throughout. The remaining
 * tests cover a request without a query map, the splitting of the extra origin list, and the
 * string comparison.
 */
#include "server/http/origin_check.hpp"

#include <gtest/gtest.h>

namespace kv::server {
namespace {

struct Case {
    const char* name;
    std::optional<std::string> origin;  // nullopt: no Origin header
    // nullopt leaves "token" out of the query map, while "" puts it there with an empty value.
    std::optional<std::string> token_param;
    bool admitted_without_token_config;
    bool admitted_with_token_abc;
};

// The token rule applies to: no Origin, shell origins, loopback http origins.
const Case kCases[] = {
    {"no origin, no token", std::nullopt, std::nullopt, true, false},
    {"no origin, right token", std::nullopt, "abc", true, true},
    {"loopback with port", "http://localhost:5173", std::nullopt, true, false},
    {"loopback with port and token", "http://localhost:5173", "abc", true, true},
    {"loopback ip without port", "http://127.0.0.1", "abc", true, true},
    {"token in other case", "http://localhost:5173", "ABC", true, false},
    {"empty token param", "http://localhost:5173", "", true, false},
    {"token prefix", "http://localhost:5173", "ab", true, false},
    {"huge port still loopback", "http://localhost:9999999", "abc", true, true},
    {"colon without port", "http://localhost:", "abc", false, false},
    {"trailing slash", "http://localhost:5173/", "abc", false, false},
    {"path after port", "http://localhost:5173/x", "abc", false, false},
    {"user part", "http://user@localhost:5173", "abc", false, false},
    {"host in upper case", "http://LOCALHOST:5173", "abc", false, false},
    {"https loopback", "https://localhost:5173", "abc", false, false},
    {"non-digit port", "http://localhost:51a3", "abc", false, false},
    {"foreign site", "https://evil.example", "abc", false, false},
    {"null origin", "null", "abc", false, false},
    {"empty origin", "", "abc", false, false},
    {"maker site", "https://korvel.app", std::nullopt, true, true},
    {"maker www", "https://www.korvel.app", std::nullopt, true, true},
    {"shell web view without token", "tauri://localhost", std::nullopt, true, false},
    {"shell web view with token", "http://tauri.localhost", "abc", true, true},
    {"extra origin", "https://Studio.example", std::nullopt, true, true},
    {"extra origin with slash", "https://Studio.example/", "abc", false, false},
    {"extra origin other case", "https://studio.example", "abc", false, false},
    {"non-ascii origin is like none", "http://l\xC3\xB6" "calhost", std::nullopt, true, false},
    {"non-ascii origin with token", "http://l\xC3\xB6" "calhost", "abc", true, true},
    {"tab is allowed and compared", "http://localhost\t", "abc", false, false},
};

TEST(OriginCheck, AdmitsExactlyTheRightRequests) {
    const std::vector<std::string> extra = {"https://Studio.example"};
    for (const auto& c : kCases) {
        std::map<std::string, std::string> query;
        if (c.token_param) query["token"] = *c.token_param;
        RequestCredentials req;
        // The request holds only a view and a pointer. Both stay valid through the two calls
        // below, because kCases is static and the map lives until the iteration ends.
        if (c.origin) req.origin = std::string_view(*c.origin);
        req.query = &query;
        // For "token prefix" this call admits the loopback origin, as no token is configured; the
        // next one refuses it because "ab" is not the whole of "abc".
        EXPECT_EQ(check_origin_and_token("", extra, req), c.admitted_without_token_config) << c.name;
        EXPECT_EQ(check_origin_and_token("abc", extra, req), c.admitted_with_token_abc) << c.name;
    }
}

TEST(OriginCheck, MissingQueryMapMeansNoToken) {
    RequestCredentials req;
    EXPECT_TRUE(check_origin_and_token("", {}, req));
    EXPECT_FALSE(check_origin_and_token("abc", {}, req));
}

TEST(OriginCheck, ExtraOriginsAreSplitTrimmedAndKeptVerbatim) {
    // The commas make five pieces. The second is a blank and the last is empty, so both vanish;
    // the other three lose their outer spaces and tab. The capital A must survive because origins
    // are compared with case.
    EXPECT_EQ(parse_extra_origins("  https://A.example , ,https://b.example,\thttp://c:1 ,"),
              (std::vector<std::string>{"https://A.example", "https://b.example", "http://c:1"}));
    EXPECT_TRUE(parse_extra_origins("").empty());
    EXPECT_TRUE(parse_extra_origins(" , ,").empty());
}

TEST(OriginCheck, ConstantTimeEqualComparesLengthAndBytes) {
    EXPECT_TRUE(constant_time_equal("", ""));
    EXPECT_TRUE(constant_time_equal("secret", "secret"));
    EXPECT_FALSE(constant_time_equal("secret", "secreT"));
    EXPECT_FALSE(constant_time_equal("secret", "secret2"));
    // The explicit length 3 keeps the bytes after the NUL in the views. Built from plain literals,
    // both would end at "a" and compare equal.
    EXPECT_FALSE(constant_time_equal(std::string_view("a\0b", 3), std::string_view("a\0c", 3)));
}

}  // namespace
}  // namespace kv::server
