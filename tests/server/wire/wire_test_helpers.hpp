// Helpers shared by the command reader tests: the error text of a frame, or
// the record a frame reads to.
#pragma once

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "server/wire/engine_action.hpp"

namespace kv::server::test {

inline std::string error_of(std::string_view text) {
    auto r = parse_engine_action(text);
    return r ? "<ok: " + std::string(engine_action_name(r->kind)) + ">" : r.error().message;
}

template <class R>
R read_as(std::string_view text) {
    auto r = parse_engine_action(text);
    EXPECT_TRUE(r) << text << ": " << (r ? "" : r.error().message);
    if (!r) return R{};
    const R* rec = r->get<R>();
    EXPECT_NE(rec, nullptr) << text;
    return rec != nullptr ? *rec : R{};
}

}  // namespace kv::server::test
