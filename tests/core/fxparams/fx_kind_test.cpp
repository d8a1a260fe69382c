/*
 * Checks the mapping between effect names and FxKind values, and the building of a full processing
 * order from a list of names. Aliases are accepted on input, while the name given for a kind must
 * map back to that same kind.
 */
#include "core/fxparams/fx_kind.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kv::core {
namespace {

TEST(FxKind, NamesAndAliases) {
    EXPECT_EQ(fx_kind_from_name("eq"), FxKind::eq);
    EXPECT_EQ(fx_kind_from_name("harm"), FxKind::harm);
    EXPECT_EQ(static_cast<int>(*fx_kind_from_name("qrhythm")), 26);
    EXPECT_EQ(fx_kind_from_name("dist"), FxKind::sat);
    EXPECT_EQ(fx_kind_from_name("distortion"), FxKind::sat);
    EXPECT_EQ(fx_kind_from_name("trim"), FxKind::gain);
    EXPECT_EQ(fx_kind_from_name("crush"), FxKind::bitcrush);
    EXPECT_EQ(fx_kind_from_name("cleanPreamp"), FxKind::preamp);
    // Matching is exact: upper case, a prefix or a trailing space makes a name unknown.
    for (const char* none : {"EQ", "plugin:eq", "", "limiter", "eq "}) EXPECT_FALSE(fx_kind_from_name(none)) << none;
    for (std::size_t i = 0; i < kFxKindCount; ++i) {
        const auto kind = static_cast<FxKind>(i);
        EXPECT_EQ(fx_kind_from_name(fx_kind_name(kind)), kind);
    }
}

TEST(FxKind, OrdersFromNames) {
    const std::vector<std::string> names = fx_order_names();
    ASSERT_EQ(names.size(), 38U);
    EXPECT_EQ(names.front(), "input");
    EXPECT_EQ(names[14], "guitar");
    EXPECT_EQ(names.back(), "maximizer");
    EXPECT_EQ(fx_order_from_names({}), default_fx_kind_order());
    EXPECT_EQ(fx_order_from_names(names), default_fx_kind_order());

    const std::vector<std::string> mixed = {"comp", "plugin:A", "dist", "comp", "nope", "eq"};
    // The alias dist becomes sat, the second comp and the unknown names are skipped, and the kinds
    // not listed follow in default order, from input at index 3 to maximizer at 37.
    const FxKindOrder order = fx_order_from_names(mixed);
    EXPECT_EQ(order[0], FxKind::comp);
    EXPECT_EQ(order[1], FxKind::sat);
    EXPECT_EQ(order[2], FxKind::eq);
    EXPECT_EQ(order[3], FxKind::input);
    EXPECT_EQ(order[37], FxKind::maximizer);
}

}  // namespace
}  // namespace kv::core
