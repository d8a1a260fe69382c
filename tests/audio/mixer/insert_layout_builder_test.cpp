/*
 * Checks how build_insert_layout turns an ordered list of effect and plugin names, the loaded
 * plugins and an optional rig split into a layout. Each test builds layouts and flattens their
 * entries into integer triples through the helpers, so that a whole segmentation compares in one
 * expectation. The effect runs together cover all 38 kinds in each triple list checked, whichever
 * names the order leaves out.
 */
#include "audio/mixer/insert_layout_builder.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/fxparams/fx_kind.hpp"

namespace kv::audio {
namespace {

using Seg = std::array<int, 3>;
using Names = std::vector<std::string>;

// Kind 0 is a run of b effects starting at chain_order[a]; kind 1 is the plugin in reference slot
// a, with b at 0. So {0, 1, 37} covers chain_order[1] to chain_order[37].
std::vector<Seg> segments(const InsertLayout& l) {
    std::vector<Seg> out;
    for (const auto& e : l.entries) out.push_back({static_cast<int>(e.kind), e.a, e.b});
    return out;
}

// Copies just the first reference_count names, since the rest of references holds no slot in use.
Names slots(const InsertLayout& l) {
    return Names(l.references.begin(), l.references.begin() + static_cast<std::ptrdiff_t>(l.reference_count));
}

std::array<std::uint8_t, kEffectKinds> default_order() {
    std::array<std::uint8_t, kEffectKinds> out{};
    for (std::size_t i = 0; i < kEffectKinds; ++i) out[i] = static_cast<std::uint8_t>(core::default_fx_kind_order()[i]);
    return out;
}

TEST(InsertLayoutBuilder, EmptyOrderIsOneDefaultRun) {
    const InsertLayout l = build_insert_layout({}, {}, std::nullopt);
    EXPECT_EQ(segments(l), (std::vector<Seg>{{0, 0, 38}}));
    EXPECT_EQ(l.chain_order, default_order());
    EXPECT_EQ(l.mode, InsertLayoutMode::AllBeforeFader);
    EXPECT_TRUE(l.resolve_pending);
    for (std::size_t i = 0; i < kLayoutSlots; ++i) {
        EXPECT_EQ(l.slot_rows[i], -1);
        EXPECT_EQ(l.slot_mix[i], 1.0F);
        EXPECT_EQ(l.slot_mode[i], SlotStereoMode::Normal);
    }
    // Naming the kinds in their standard order must give the same chain as naming none.
    EXPECT_EQ(build_insert_layout(core::fx_order_names(), {}, std::nullopt).chain_order, default_order());
}

TEST(InsertLayoutBuilder, PluginBetweenKinds) {
    const Names order = {"eq", "plugin:A", "comp"};
    const InsertLayout l = build_insert_layout(order, Names{"A"}, std::nullopt);
    EXPECT_EQ(segments(l), (std::vector<Seg>{{0, 0, 1}, {1, 0, 0}, {0, 1, 37}}));
    EXPECT_EQ(slots(l), Names{"A"});
    EXPECT_EQ(l.chain_order[0], static_cast<std::uint8_t>(core::FxKind::eq));
    EXPECT_EQ(l.chain_order[1], static_cast<std::uint8_t>(core::FxKind::comp));
    // Kinds the order leaves out are appended after the named ones, here from index 2.
    EXPECT_EQ(l.chain_order[2], static_cast<std::uint8_t>(core::FxKind::input));

    // A plugin that is not loaded takes no slot and does not cut the run, so eq and comp join the
    // appended kinds: 2 + 36 = 38.
    const InsertLayout unloaded = build_insert_layout(order, {}, std::nullopt);
    EXPECT_EQ(segments(unloaded), (std::vector<Seg>{{0, 0, 38}}));
    EXPECT_TRUE(slots(unloaded).empty());
}

TEST(InsertLayoutBuilder, DuplicatesUnknownNamesAndSlotLimit) {
    const InsertLayout dup =
        build_insert_layout(Names{"comp", "comp", "nope", "plugin:", "plugin:B", "plugin:B"}, Names{"B"}, std::nullopt);
    // The repeated comp and plugin:B count once, and the unknown and empty names add nothing.
    EXPECT_EQ(segments(dup), (std::vector<Seg>{{0, 0, 1}, {1, 0, 0}, {0, 1, 37}}));
    EXPECT_EQ(dup.chain_order[0], static_cast<std::uint8_t>(core::FxKind::comp));

    Names order;
    Names loaded;
    for (int i = 0; i < 18; ++i) {
        order.push_back("plugin:P" + std::to_string(i));
        loaded.push_back("P" + std::to_string(i));
    }
    const InsertLayout many = build_insert_layout(order, loaded, std::nullopt);
    // P16 and P17 find no free slot and are dropped.
    EXPECT_EQ(many.reference_count, 16U);
    EXPECT_EQ(slots(many).back(), "P15");
    EXPECT_EQ(many.entries.size(), 17U);  // 16 slots, then the default run
    EXPECT_EQ(segments(many).back(), (Seg{0, 0, 38}));

    const InsertLayout unnamed = build_insert_layout(Names{"eq"}, Names{"X", "Y"}, std::nullopt);
    // Loaded plugins the order never mentions still get slots, after the effects and in loaded
    // order.
    EXPECT_EQ(segments(unnamed), (std::vector<Seg>{{0, 0, 38}, {1, 0, 0}, {1, 1, 0}}));
    EXPECT_EQ(slots(unnamed), (Names{"X", "Y"}));
}

TEST(InsertLayoutBuilder, RigMarkers) {
    const InsertLayout layered = build_insert_layout(Names{"gate", "eq", "comp"}, {},
                                                     RigSplit{1, 2, 1, {0.25F, 0.75F}});
    // Without plugins the effects would be one run; the markers cut it after gate and after eq.
    EXPECT_EQ(segments(layered), (std::vector<Seg>{{0, 0, 1}, {0, 1, 1}, {0, 2, 36}}));
    EXPECT_EQ(layered.mode, InsertLayoutMode::ParallelAfterFader);
    EXPECT_EQ(layered.fader_split, 1);
    EXPECT_EQ(layered.parallel_split, 2);
    EXPECT_EQ(layered.branch_a_gain, 0.25F);
    EXPECT_EQ(layered.branch_b_gain, 0.75F);

    // A pre-fader count beyond the names: marker after the named run, the
    // appended kinds form a run of their own.
    const InsertLayout pre = build_insert_layout(Names{"eq", "comp"}, {}, RigSplit{0, 0, 5, {1.0F, 1.0F}});
    EXPECT_EQ(segments(pre), (std::vector<Seg>{{0, 0, 2}, {0, 2, 36}}));
    EXPECT_EQ(pre.mode, InsertLayoutMode::SerialAfterFader);
    // Splits index entries, not effects: 1 falls after the run holding both eq and comp, and 2 is
    // the end of the entries.
    EXPECT_EQ(pre.fader_split, 1);
    EXPECT_EQ(pre.parallel_split, 2);

    // With no names to count, both splits stay at 0 whatever the rig asks for.
    const InsertLayout empty = build_insert_layout({}, {}, RigSplit{1, 3, 2, {1.0F, 1.0F}});
    EXPECT_EQ(empty.fader_split, 0);
    EXPECT_EQ(empty.parallel_split, 0);

    EXPECT_EQ(build_insert_layout(Names{"eq"}, {}, RigSplit{0, 0, 0, {1.0F, 1.0F}}).mode,
              InsertLayoutMode::AllBeforeFader);
}

}  // namespace
}  // namespace kv::audio
