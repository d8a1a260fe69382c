// SET_GUITAR_BOARD: a whole board when the structure (layout, neutrality)
// changes, parameters only when it is kept; a refused whole board is sent
// whole again; circuit tables travel with parameter updates; the uid index
// follows every board.
#include "audio/fxchain/fx_pedalboard.hpp"
#include "dispatch_fixture.hpp"
#include "server/dispatch/fx_chain_mount.hpp"
#include "../support/log_capture.hpp"

namespace kv::server {
namespace {

using test_support::DispatchTest;
using GuitarBoardArms = DispatchTest;
using Replace = audio::AudioCommand::SetGuitarBoardReplace;
using Update = audio::AudioCommand::SetGuitarBoardUpdate;

std::string board(const std::string& body) {
  return R"({"action":"SET_GUITAR_BOARD","track_id":"t","board":)" + body + "}";
}

TEST_F(GuitarBoardArms, StructureDecidesBetweenWholeBoardAndParameters) {
  state().sample_rate = 44100;
  send(board(R"({"post":[{"type":"boost","params":{"gain":6,"tone":0.5}}]})"));
  auto whole = only_command<Replace>();
  ASSERT_TRUE(whole.board);
  EXPECT_EQ(whole.track_id, "t");
  EXPECT_EQ(whole.board->board.sample_rate, 44100.0F);
  ASSERT_EQ(whole.board->board.stages[2].size(), 1U);
  EXPECT_EQ(whole.board->board.stages[2][0].params[0], 6.0F) << "configured before it travels";
  EXPECT_EQ(whole.board->board.stages[2][0].fresh, 0);

  // Same kinds, other values and switch: parameters only.
  send(board(R"({"post":[{"type":"boost","on":false,"params":{"gain":3}}]})"));
  auto params = only_command<Update>();
  ASSERT_TRUE(params.update);
  EXPECT_EQ(params.update->params.slots[2][0].values[0], 3.0F);
  EXPECT_EQ(params.update->params.slots[2][0].on, 0);

  // Another kind: a whole board again; a neutral board removes it.
  send(board(R"({"post":[{"type":"eq"}]})"));
  EXPECT_TRUE(only_command<Replace>().board);
  send(board("{}"));
  auto removal = only_command<Replace>();
  EXPECT_FALSE(removal.board);
  // Neutral again: nothing to build, parameters for no board.
  send(board("{}"));
  EXPECT_TRUE(only_command<Update>().update);
}

// After a neutral board, a board with no pedal but a gate or a trim needs a
// runtime board even though its layout is the same (empty) one.
TEST_F(GuitarBoardArms, ChangeOfNeutralityBuildsOrRemovesTheBoard) {
  struct Step {
    const char* body;
    bool whole;
    bool with_board;
  } const steps[] = {
      {"{}", true, false},
      {R"({"input":{"gateOn":true,"gateThresholdDb":-40}})", true, true},
      {R"({"input":{"gateOn":true,"gateThresholdDb":-30}})", false, false},
      {R"({"input":{"trimDb":3}})", false, false},
      {R"({"input":{"trimDb":0}})", true, false},
  };
  for (const Step& s : steps) {
    send(board(s.body));
    const auto sent = commands();
    ASSERT_EQ(sent.size(), 1U) << s.body;
    if (s.whole) {
      const auto* r = std::get_if<Replace>(&sent[0].payload);
      ASSERT_NE(r, nullptr) << s.body;
      EXPECT_EQ(static_cast<bool>(r->board), s.with_board) << s.body;
    } else {
      EXPECT_TRUE(std::holds_alternative<Update>(sent[0].payload)) << s.body;
    }
  }
}

TEST_F(GuitarBoardArms, ARefusedWholeBoardIsSentWholeAgain) {
  test::LogCapture logs(core::LogTarget::ServerRoutes);
  std::size_t filled = 0;
  while (audio::try_send_general(*app().commands, audio::AudioCommand{audio::AudioCommand::SetLookaheadGuard{}})) {
    ++filled;
  }
  ASSERT_GT(filled, 0U);
  const std::string b = board(R"({"pre":[{"type":"wah"}]})");
  send(b);
  EXPECT_EQ(logs.count_starting_with("track t: pedal board dropped (command queue full) — sent whole on the next board"),
            1U);
  (void)commands();
  send(b);
  auto again = only_command<Replace>();
  EXPECT_TRUE(again.board);
}

// A drive change that moves a clipping table's resistance travels with the
// table solved here; the audio thread only copies it.
TEST_F(GuitarBoardArms, ParameterUpdatesCarryTheCircuitTablesTheyAskFor) {
  send(board(R"({"pre":[{"type":"ts9"},{"type":"rat"}],"post":[{"type":"fuzzface","params":{"fuzz":0.2}}]})"));
  auto whole = only_command<Replace>();
  ASSERT_TRUE(whole.board);
  const auto& ts9 = std::get<std::unique_ptr<dsp::CircuitPedal>>(whole.board->board.stages[0][0].state);
  EXPECT_DOUBLE_EQ(ts9->first.table_resistance, 51000.0 + 500000.0 * 0.5);
  send(board(R"({"pre":[{"type":"ts9","params":{"drive":0.9}},{"type":"rat"}],"post":[{"type":"fuzzface"}]})"));
  auto params = only_command<Update>();
  ASSERT_TRUE(params.update);
  ASSERT_EQ(params.update->tables.size(), 2U) << "ts9 and fuzzface; the rat's table is fixed";
  const dsp::PrebuiltCircuitTable& t = params.update->tables[0];
  EXPECT_EQ(t.stage, 0);
  EXPECT_EQ(t.position, 0);
  EXPECT_DOUBLE_EQ(t.resistance, 51000.0 + 500000.0 * double{0.9F});
  dsp::CircuitTable solved{};
  dsp::solve_circuit_table(dsp::CircuitVariant::ts9, t.resistance, solved);
  EXPECT_EQ(t.table, solved);
  EXPECT_EQ(params.update->tables[1].stage, 2);
}

TEST_F(GuitarBoardArms, UidIndexFollowsEveryBoard) {
  send(board(R"({"pre":[{"type":"boost","uid":"a"},{"type":"nope","uid":"x"},{"type":"eq","uid":"a"}],)"
             R"("post":[{"type":"delay","uid":"d"}]})"));
  {
    std::lock_guard lock(app().harm_pedal_index->mutex);
    const audio::PedalUidMap& m = app().harm_pedal_index->value.at("t");
    EXPECT_EQ(m.size(), 2U);
    EXPECT_EQ(m.at("a"), (audio::PedalPosition{0, 1}));
    EXPECT_EQ(m.at("d"), (audio::PedalPosition{2, 0}));
  }
  send(board("{}"));
  std::lock_guard lock(app().harm_pedal_index->mutex);
  EXPECT_TRUE(app().harm_pedal_index->value.at("t").empty());
}

// A chain mounted after the board (a track's first effect edit, every chain
// after a stream start) starts without one: the track's last board follows
// the mount, built whole at the chain's rate.
TEST_F(GuitarBoardArms, TheLastBoardFollowsEveryMountOfTheTracksChain) {
  add_track("t");
  send(board(R"({"post":[{"type":"boost","params":{"gain":6}}]})"));
  (void)commands();
  send(board(R"({"post":[{"type":"boost","params":{"gain":3}}]})"));
  (void)commands();
  const auto board_after_mount = [&](const char* what) {
    const auto sent = commands();
    std::size_t mount = sent.size(), replace = sent.size();
    for (std::size_t i = 0; i < sent.size(); ++i) {
      if (std::holds_alternative<audio::AudioCommand::MountFxChain>(sent[i].payload) && mount == sent.size()) mount = i;
      if (const auto* r = std::get_if<Replace>(&sent[i].payload); r != nullptr && r->board) {
        replace = i;
        EXPECT_EQ(r->board->board.stages[2][0].params[0], 3.0F) << what << ": the latest values";
      }
    }
    ASSERT_LT(mount, sent.size()) << what;
    ASSERT_LT(replace, sent.size()) << what;
    EXPECT_LT(mount, replace) << what << ": the board comes after the mount";
  };
  send(R"({"action":"SET_TRACK_FX_PARAM","track_id":"t","key":"comp.on","value":1})");
  board_after_mount("first edit");
  remount_fx_chains(*app().engine_state, *app().commands);
  board_after_mount("stream start");
}

}  // namespace
}  // namespace kv::server
