// Small helpers of the command reader tests: the error text of a frame, the
// typed record it reads as, and the whole record shown as JSON (to compare
// two forms of one command).
#pragma once

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "server/wire/engine_action.hpp"
#include "server/wire/show_action.hpp"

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

inline std::string shown(std::string_view text) {
    auto r = parse_engine_action(text);
    EXPECT_TRUE(r) << text << ": " << (r ? "" : r.error().message);
    return r ? show_engine_action(*r).dump() : std::string();
}

}  // namespace kv::server::test
