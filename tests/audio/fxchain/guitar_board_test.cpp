// A read board to layout, parameter block and uid map.
#include "audio/fxchain/guitar_board.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace kv::audio {
namespace {

using dsp::PedalKind;

// The on switch comes last here but second in the wire struct, so a call can leave it out and get
// a pedal that is on and has no uid.
core::GuitarPedalWire pedal(std::string type, std::map<std::string, float> params = {}, std::string uid = "",
                            bool on = true) {
  return core::GuitarPedalWire{std::move(type), on, std::move(params), std::move(uid)};
}

TEST(GuitarBoardBuild, EmptyBoardHasNoPedalsAndTheDefaultInput) {
  const GuitarBoard g = build_guitar_board(core::GuitarBoardPatch{});
  EXPECT_EQ(g.layout.counts, (std::array<std::uint8_t, 4>{0, 0, 0, 0}));
  EXPECT_EQ(g.params.trim, 0.0F);
  EXPECT_EQ(g.params.gate_threshold, -55.0F);
  EXPECT_EQ(g.params.gate_release, 120.0F);
  EXPECT_EQ(g.params.gate_on, 0);
  EXPECT_EQ(g.params.oversample, 4);
  EXPECT_TRUE(guitar_board_neutral(g));
  EXPECT_TRUE(g.params.slots[1][5].on) << "unused slots are zero and on";
}

TEST(GuitarBoardBuild, StagesHoldEightKnownPedalsAndUnknownTypesTakeNoPlace) {
  core::GuitarBoardPatch patch;
  // Ten pedals meet a limit of eight: p0 to p7 are kept, while p8 and p9 are dropped together with
  // their uids.
  for (int i = 0; i < 10; ++i) patch.pre.push_back(pedal("boost", {}, "p" + std::to_string(i)));
  // Type names are case-sensitive, so "Boost" is unknown. It goes in first so that finding a fuzz
  // at index 0 shows it left no gap.
  patch.post.push_back(pedal("Boost", {}, "unknown"));
  for (int i = 0; i < 9; ++i) patch.post.push_back(pedal("fuzz"));
  const GuitarBoard g = build_guitar_board(patch);
  EXPECT_EQ(g.layout.counts[0], 8);
  EXPECT_EQ(g.params.counts[0], 8);
  EXPECT_TRUE(g.uids.contains("p7"));
  EXPECT_FALSE(g.uids.contains("p8"));
  EXPECT_FALSE(g.uids.contains("unknown"));
  EXPECT_EQ(g.layout.counts[2], 8);
  EXPECT_EQ(g.layout.kinds[2][0], PedalKind::fuzz);
}

TEST(GuitarBoardBuild, SlotsTakeGivenFiniteValuesElseDefaults) {
  core::GuitarBoardPatch patch;
  // Only attack, the third value, changes from its default to 20. The key "nonsense" matches no
  // parameter and is ignored.
  patch.pre.push_back(pedal("compressor", {{"attack", 20.0F}, {"nonsense", 5.0F}}));
  patch.pre.push_back(pedal("boost", {{"gain", std::numeric_limits<float>::infinity()},
                                      {"tone", std::numeric_limits<float>::quiet_NaN()}},
                            "", false));
  const GuitarBoard g = build_guitar_board(patch);
  EXPECT_EQ(g.params.slots[0][0].values, (std::array<float, 8>{-18, 4, 20, 180, 4, 0, 0, 0}));
  EXPECT_EQ(g.params.slots[0][1].values, (std::array<float, 8>{6, 0.6F, 0, 0, 0, 0, 0, 0}));
  // A pedal that is switched off still takes its slot and keeps its values; only the flag differs.
  EXPECT_EQ(g.params.slots[0][1].on, 0);
}

TEST(GuitarBoardBuild, DualCopiesTheLoopWithoutUidsAndARepeatedUidPointsAtTheLater) {
  core::GuitarBoardPatch patch;
  // The delay lands at stage 1, index 0 and the chorus at index 1, both under "a", so the map ends
  // with the chorus.
  patch.fx_loop = {pedal("delay", {{"time", 100.0F}}, "a"), pedal("chorus", {}, "a")};
  patch.dual = true;
  GuitarBoard g = build_guitar_board(patch);
  EXPECT_EQ(g.layout.counts[3], 2);
  EXPECT_EQ(g.params.counts[3], 2);
  EXPECT_EQ(g.layout.kinds[3][1], PedalKind::chorus);
  EXPECT_EQ(g.params.slots[3][0].values[0], 100.0F);
  // Stage 3 holds copies of both pedals but registers no uid; otherwise "a" would point at {3, 1}.
  ASSERT_EQ(g.uids.size(), 1U);
  EXPECT_EQ(g.uids.at("a"), (PedalPosition{1, 1}));
  patch.dual = false;
  g = build_guitar_board(patch);
  EXPECT_EQ(g.layout.counts[3], 0);
}

TEST(GuitarBoardBuild, OversampleAndNeutrality) {
  struct Case {
    std::uint8_t wire, kept;
  };
  // Only 1 and 2 pass through besides the default: 3 becomes 4 rather than 2, and both 0 and 255
  // also fall back to 4.
  for (const Case c : {Case{1, 1}, Case{2, 2}, Case{3, 4}, Case{0, 4}, Case{255, 4}}) {
    core::GuitarBoardPatch patch;
    patch.oversample = c.wire;
    EXPECT_EQ(build_guitar_board(patch).params.oversample, c.kept) << int{c.wire};
  }
  core::GuitarBoardPatch patch;
  patch.input.trim_db = std::numeric_limits<float>::quiet_NaN();
  EXPECT_FALSE(guitar_board_neutral(build_guitar_board(patch))) << "a trim that is not a number is not 0";
  // The trim goes back to 0 so that the gate alone accounts for the next result.
  patch.input.trim_db = 0.0F;
  patch.input.gate_on = true;
  EXPECT_FALSE(guitar_board_neutral(build_guitar_board(patch)));
}

}  // namespace
}  // namespace kv::audio
