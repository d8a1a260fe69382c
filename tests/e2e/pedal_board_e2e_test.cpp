// The guitar pedal board judged from outside: two identical guitar tracks,
// one hard left and one hard right, one of them given a board by
// SET_GUITAR_BOARD over /ws; the exported mix compares the two channels.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <optional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "e2e_support.hpp"

namespace kv::e2e {
namespace {

class PedalBoardE2E : public EngineTest {};

float pedal_board_material(std::size_t k) { return tone(440.0, 0.2, k) + tone(1500.0, 0.1, k); }

void pedal_board_set_fx(Client& ws, const std::string& track, const std::vector<std::pair<std::string, double>>& values) {
  for (const auto& [key, value] : values) {
    ws.send_json({{"action", "SET_TRACK_FX_PARAM"}, {"track_id", track}, {"key", key}, {"value", value}});
  }
}

// A board carries no answer; two seconds of rendered audio after it reached
// the audio thread let any switching crossfade finish, and let the two
// rigs' states settle: a rig switched on keeps moving for a while on
// silence, so two rigs whose settings reached the audio thread a few blocks
// apart (as on a loaded machine) still differed by about 1e-6 of the
// signal after a quarter second, where the exactness tests compare them.
void pedal_board_settle(Client& ws) { await_rendered(ws, 2.0); }

// A track playing `a` from the start for `beats`, panned to `pan`: trk-a
// goes hard left and trk-b hard right, so each channel of the export holds
// one track. (add_track_with_clip leaves every track at the centre.)
void add_panned(Client& ws, const std::string& id, const Asset& a, double beats, double pan) {
  add_track_with_clip(ws, TrackMix{.id = id, .asset = &a, .clip_length_beats = beats});
  ws.send_json({{"action", "SET_PAN"}, {"track_id", id}, {"value", pan}});
}

// trk-a hard left and trk-b hard right, the same material through the same
// rig at -24 dB output.
void two_rigs(Client& ws, const Asset& a) {
  add_panned(ws, "trk-a", a, 4.0, -1.0);
  add_panned(ws, "trk-b", a, 4.0, 1.0);
  for (const char* t : {"trk-a", "trk-b"}) pedal_board_set_fx(ws, t, {{"guitar.on", 1}, {"guitar.output", -24}});
}

void send_board(Client& ws, const std::string& track, const nlohmann::json& board) {
  ws.send_json({{"action", "SET_GUITAR_BOARD"}, {"track_id", track}, {"board", board}});
}

TEST_F(PedalBoardE2E, PostBoostWithFlatToneIsAnExactGain) {
  Client ws;
  const Asset a = make_asset("pedal-boost", 2.0, pedal_board_material, pedal_board_material);
  upload(ws, a);
  two_rigs(ws, a);
  claim_output(ws);
  send_board(ws, "trk-b", {{"post", {{{"type", "boost"}, {"params", {{"gain", 6}, {"tone", 0.5}}}}}}});
  pedal_board_settle(ws);
  const auto wav = export_mix(ws, 0.0, 4.0, 1);
  ASSERT_TRUE(wav.has_value());
  ASSERT_TRUE(all_finite(*wav));
  const std::vector<float> left = wav->channel(0);
  const std::vector<float> right = wav->channel(1);
  const double g = std::pow(10.0, 6.0 / 20.0);
  const double top = peak(*wav, 0, 0, wav->frames());
  ASSERT_GT(top, 0.005);
  ASSERT_LT(g * top, 0.97) << "the rig's ceiling stays out of the comparison";
  double worst = 0.0;
  std::size_t worst_at = 0;
  for (std::size_t i = 0; i < left.size(); ++i) {
    const double d = std::fabs(right[i] - g * left[i]);
    if (d > worst) {
      worst = d;
      worst_at = i;
    }
  }
  EXPECT_LT(worst / (g * top), 1e-4) << "at frame " << worst_at << ": left " << left[worst_at] << ", right "
                                     << right[worst_at];
  std::cout << "[ exactness ] worst " << worst / (g * top) << " of the peak at frame " << worst_at << "\n";
}

TEST_F(PedalBoardE2E, PostDelayEchoesTheRigExactly250MsLate) {
  Client ws;
  const Asset a = make_asset("pedal-delay", 2.0, pedal_board_material, pedal_board_material);
  upload(ws, a);
  two_rigs(ws, a);
  claim_output(ws);
  send_board(ws, "trk-b",
             {{"post", {{{"type", "delay"}, {"params", {{"time", 250}, {"feedback", 0}, {"mix", 1}, {"mode", 0}}}}}}});
  pedal_board_settle(ws);
  const auto wav = export_mix(ws, 0.0, 4.0, 1);
  ASSERT_TRUE(wav.has_value());
  const std::vector<float> left = wav->channel(0);
  const std::vector<float> right = wav->channel(1);
  ASSERT_GT(left.size(), 24000U);
  ASSERT_GT(peak(*wav, 0, 0, wav->frames()), 0.005);
  double worst = 0.0;
  std::size_t worst_at = 0;
  for (std::size_t i = 0; i < right.size(); ++i) {
    const double d = std::fabs(double(right[i]) - (i < 12000 ? 0.0 : double(left[i - 12000])));
    if (d > worst) {
      worst = d;
      worst_at = i;
    }
  }
  EXPECT_LT(worst, 1e-6) << "at frame " << worst_at;
  std::cout << "[ exactness ] worst " << worst << " at frame " << worst_at << "\n";
}

// A delay pedal switched off keeps the layout, so only its parameters
// travel: its echoes ring on for the pedal's 3 s tail, fade out over the
// tail's last 30 ms, and from then on the pedal is skipped and its silent
// input passes. The switch happens while the export plays, so its moment is
// known only roughly; the tail's end is judged against those bounds.
TEST_F(PedalBoardE2E, DelaySwitchedOffRingsOutItsTailAndFadesAtItsEnd) {
  Client ws;
  // 250 ms of 440 Hz, exactly 110 periods: the echoes join into one
  // unbroken tone that steps down by the feedback every 250 ms.
  const auto burst = [](std::size_t k) { return k < 12000 ? tone(440.0, 0.2, k) : 0.0F; };
  const Asset a = make_asset("pedal-tail", 8.0, burst, burst);
  upload(ws, a);
  add_panned(ws, "trk-a", a, 16.0, -1.0);
  add_panned(ws, "trk-b", a, 16.0, 1.0);
  for (const char* t : {"trk-a", "trk-b"}) pedal_board_set_fx(ws, t, {{"guitar.on", 1}, {"guitar.output", -24}});
  claim_output(ws);
  const auto board = [](bool on) {
    return nlohmann::json{{"post", {{{"type", "delay"}, {"uid", "d1"}, {"on", on},
                                     {"params", {{"time", 250}, {"feedback", 0.9}, {"mix", 1}, {"mode", 0}}}}}}};
  };
  send_board(ws, "trk-b", board(true));
  pedal_board_settle(ws);
  // The switch lands 0.2 s into the render or later, and no later than the
  // position the engine reports once the board is surely queued: the
  // connection's commands run in order, so the board is queued before the
  // SNAPSHOT is sent, and the second PLAYHEAD after it was read after that.
  double switched_by = -1.0;
  const auto wav = export_playing(ws, 16.0, 1, [&] {
    send_board(ws, "trk-b", board(false));
    ws.send_json({{"action", "REQUEST_SNAPSHOT"}});
    ASSERT_TRUE(ws.wait_event("SNAPSHOT").is_object());
    for (int i = 0; i < 2; ++i) {
      const Json p = ws.wait_event("PLAYHEAD");
      ASSERT_TRUE(p.is_object());
      ASSERT_TRUE(p.value("playing", false)) << "the render ended before the switch was placed: " << p.dump();
      switched_by = p.value("position_secs", -1.0);
    }
  });
  ASSERT_TRUE(wav.has_value());
  ASSERT_TRUE(all_finite(*wav));
  const std::vector<float> right = wav->channel(1);
  ASSERT_GT(right.size(), 300000U);
  const double first_echo = peak(*wav, 1, 12000, 24000);
  ASSERT_GT(first_echo, 0.002);
  // The end of the tail: the last sample above a floor far below every echo.
  std::size_t end = 0;
  for (std::size_t i = 0; i < right.size(); ++i) {
    if (std::fabs(right[i]) > 1e-4 * first_echo) end = i + 1;
  }
  // Switched off at 0.2 s of play or later: the echoes last 144000 samples
  // more, the fade included. The upper bound allows a block and the
  // reported position's granularity.
  ASSERT_GT(switched_by, 0.2);
  EXPECT_GE(end, std::size_t{9600 + 144000});
  EXPECT_LE(end, frame_at(switched_by) + 8192 + 144000) << "switched off by " << switched_by << " s";
  ASSERT_GT(end, std::size_t{4000});
  const double before = peak(*wav, 1, end - 2000, end - 1440);
  EXPECT_GT(before, 0.1 * first_echo) << "the echoes still sound until the fade";
  EXPECT_GT(peak(*wav, 1, end - 1440, end - 1200), 0.7 * before) << "the fade starts 30 ms before the end";
  EXPECT_LT(peak(*wav, 1, end - 240, end), 0.25 * before) << "a fade, not a cut";
}

// A board after a neutral one is built even when it holds no pedal: its
// input gate, closed on a -50 dBFS tone, takes the track down by the gate's
// 60 dB range. The identity amplifier model and no cabinet keep everything
// after the gate linear, so the boardless track is the reference.
TEST_F(PedalBoardE2E, InputGateOfABoardAfterANeutralOneIsHeard) {
  Client ws;
  const double amp = std::pow(10.0, -50.0 / 20.0);
  const auto quiet = [amp](std::size_t k) { return tone(440.0, amp, k); };
  const Asset a = make_asset("pedal-gate", 2.0, quiet, quiet);
  upload(ws, a);
  add_panned(ws, "trk-a", a, 4.0, -1.0);
  add_panned(ws, "trk-b", a, 4.0, 1.0);
  // A keyed-state LSTM whose every tensor is zero and whose skip is 1: the
  // model returns its input.
  const std::string identity =
      R"({"model_data":{"unit_type":"lstm","input_size":1,"hidden_size":1,"num_layers":1,"skip":1,)"
      R"("sample_rate":48000},"state_dict":{"rec.weight_ih_l0":[[0],[0],[0],[0]],)"
      R"("rec.weight_hh_l0":[[0],[0],[0],[0]],"rec.bias_ih_l0":[0,0,0,0],"rec.bias_hh_l0":[0,0,0,0],)"
      R"("lin.weight":[[0]],"lin.bias":[0]}})";
  for (const char* t : {"trk-a", "trk-b"}) {
    pedal_board_set_fx(ws, t, {{"guitar.on", 1}, {"guitar.cab_mix", 0}, {"guitar.output", 0}});
    ws.send_json({{"action", "SET_GUITAR_NAM"}, {"track_id", t}, {"nam_json", identity}});
  }
  claim_output(ws);
  send_board(ws, "trk-b", nlohmann::json::object());
  pedal_board_settle(ws);
  send_board(ws, "trk-b", {{"input", {{"gateOn", true}, {"gateThresholdDb", -40}}}});
  pedal_board_settle(ws);
  const auto wav = export_mix(ws, 0.0, 4.0, 1);
  ASSERT_TRUE(wav.has_value());
  ASSERT_TRUE(all_finite(*wav));
  const std::vector<float> left = wav->channel(0);
  const std::vector<float> right = wav->channel(1);
  ASSERT_GE(left.size(), 96000U);
  double open = 0.0;
  double gated = 0.0;
  for (std::size_t i = 24000; i < 96000; ++i) {
    open += double(left[i]) * double(left[i]);
    gated += double(right[i]) * double(right[i]);
  }
  ASSERT_GT(open, 0.0);
  const double db = 10.0 * std::log10(std::max(gated, 1e-30) / open);
  EXPECT_NEAR(db, -60.0, 3.0);
}

// A harmonizer tap frame (0xAA) of `track`: its 1486 values. A pedal's
// frame has the track harmonizer's layout: u16 0 after the track id.
std::optional<std::vector<float>> next_harm_frame(Client& ws, const std::string& track,
                                                  std::chrono::milliseconds within = std::chrono::seconds(5)) {
  std::optional<std::vector<float>> values;
  (void)ws.read_until(
      [&](const test::WsMessage& m) {
        const std::string& d = m.data;
        if (m.text || d.size() < 9 || static_cast<std::uint8_t>(d[0]) != 0xAA) return false;
        std::uint16_t len = 0;
        std::memcpy(&len, d.data() + 7, 2);
        if (d.size() != std::size_t{9} + len + 2 + 4 * 1486 || d.substr(9, len) != track) return false;
        std::uint16_t zero = 1;
        std::memcpy(&zero, d.data() + 9 + len, 2);
        if (zero != 0) return false;
        values.emplace(1486);
        std::memcpy(values->data(), d.data() + 11 + len, 4 * 1486);
        return true;
      },
      within);
  return values;
}

// Reads until the pedal tap on `witness` has sent `n` harmonizer frames;
// returns how many frames of `detached` came after the witness's first, or
// nothing when the witness did not send `n`. Commands on one connection run
// in order and each publisher tick drains the live pedal taps under one
// lock, so once the witness is heard a tap detached before it was attached
// sends nothing more, however slowly the machine runs.
std::optional<int> harm_frames_after_witness(Client& ws, const std::string& detached, const std::string& witness,
                                             int n = 5) {
  int witness_frames = 0;
  int late = 0;
  const auto last = ws.read_until(
      [&](const test::WsMessage& m) {
        const std::string& d = m.data;
        if (m.text || d.size() < 9 || static_cast<std::uint8_t>(d[0]) != 0xAA) return false;
        std::uint16_t len = 0;
        std::memcpy(&len, d.data() + 7, 2);
        if (d.size() < std::size_t{9} + len) return false;
        const std::string track = d.substr(9, len);
        if (track == witness) ++witness_frames;
        if (track == detached && witness_frames > 0) ++late;
        return witness_frames >= n;
      },
      std::chrono::seconds(20));
  if (!last) return std::nullopt;
  return late;
}

// SET_HARM_TAP with "pedal" streams that harmonizer pedal's telemetry in
// 0xAA frames laid out as the track harmonizer's; an unknown uid is refused
// with the exact text (runs of spaces included) and streams nothing.
TEST_F(PedalBoardE2E, APedalHarmTapStreamsThatPedalsTelemetry) {
  Client ws;
  const Asset a = make_asset("pedal-harm", 4.0, pedal_board_material, pedal_board_material);
  upload(ws, a);
  add_panned(ws, "trk-a", a, 8.0, 0.0);
  add_panned(ws, "trk-b", a, 8.0, 0.0);  // carries the witness tap of the detach below
  for (const char* t : {"trk-a", "trk-b"}) pedal_board_set_fx(ws, t, {{"guitar.on", 1}, {"guitar.output", -24}});
  claim_output(ws);
  // Mode 3 takes the key from the harmony map: the pedal's telemetry then
  // reads key source 2, where a track without a harmonizer reads 0.
  send_board(ws, "trk-a", {{"post", {{{"type", "eq"}}, {{"type", "harmonizer"}, {"uid", "h1"},
                                                         {"params", {{"mode", 3}}}}}}});
  send_board(ws, "trk-b", {{"post", {{{"type", "harmonizer"}, {"uid", "h1"}}}}});
  pedal_board_settle(ws);
  ws.send_json({{"action", "PLAY"}});
  ws.send_json({{"action", "SET_HARM_TAP"}, {"track_id", "trk-a"}, {"on", true}, {"pedal", "h1"}});
  const auto f = next_harm_frame(ws, "trk-a");
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ((*f)[6], 2.0F) << "the pedal's key source";

  // Detached, then a witness tap on trk-b's pedal: its frames, not a
  // silence window, show the publisher went on without trk-a's tap.
  ws.send_json({{"action", "SET_HARM_TAP"}, {"track_id", "trk-a"}, {"on", false}, {"pedal", "h1"}});
  ws.send_json({{"action", "SET_HARM_TAP"}, {"track_id", "trk-b"}, {"on", true}, {"pedal", "h1"}});
  const auto late = harm_frames_after_witness(ws, "trk-a", "trk-b");
  ASSERT_TRUE(late.has_value()) << "the witness tap sent too few frames";
  EXPECT_EQ(*late, 0) << "trk-a frames after its tap was detached";

  ws.send_json({{"action", "SET_HARM_TAP"}, {"track_id", "trk-a"}, {"on", true}, {"pedal", "h9"}});
  EXPECT_TRUE(engine_->wait_for_line(
      "SET_HARM_TAP refused — harmoniser pedal h9 on track trk-a: no pedal with that uid is on the board              "
      "the engine holds. Either the amp has sent no board yet, or the board changed and              this surface is "
      "addressing a pedal that is gone.",
      std::chrono::seconds(5)));
  // The refused "on" mounted nothing: the witness goes on, trk-a stays silent.
  const auto after_refusal = harm_frames_after_witness(ws, "trk-a", "trk-b");
  ASSERT_TRUE(after_refusal.has_value()) << "the witness tap sent too few frames";
  EXPECT_EQ(*after_refusal, 0) << "trk-a frames after a refused tap";
}

// A harmonizer pedal built in mode 1 and switched to mode 3 by a board that
// changes only its parameters takes its key from the harmony map, as one
// built in mode 3 does: under the map's C major chord the voice four chord
// tones above a 220 Hz input is C5 (523.3 Hz); mode 1's own key put it at
// 277.2 Hz.
TEST_F(PedalBoardE2E, AHarmonizerSwitchedToModeThreeFollowsTheHarmonyMap) {
  Client ws;
  const auto a220 = [](std::size_t k) { return tone(220.0, 0.2, k); };
  const Asset a = make_asset("pedal-harm-mode", 4.0, a220, a220);
  upload(ws, a);
  add_panned(ws, "trk-a", a, 8.0, -1.0);
  pedal_board_set_fx(ws, "trk-a", {{"guitar.on", 1}, {"guitar.cab_mix", 0}, {"guitar.output", -24}});
  claim_output(ws);
  const auto board = [](int mode) {
    return nlohmann::json{{"post", {{{"type", "harmonizer"}, {"uid", "h1"}, {"params", {{"mode", mode}, {"mix", 1}}}}}}};
  };
  send_board(ws, "trk-a", board(1));
  pedal_board_settle(ws);
  send_board(ws, "trk-a", board(3));
  pedal_board_settle(ws);
  ws.send_json({{"action", "SET_HARMONY_MAP"}, {"rows", {0, 0, 2741, 0, 2741, 145}}});
  pedal_board_settle(ws);
  const auto wav = export_mix(ws, 0.0, 6.0, 1);
  ASSERT_TRUE(wav.has_value());
  ASSERT_TRUE(all_finite(*wav));
  const double mapped = amplitude_at(*wav, 523.3, 48000, 120000);
  const double own_key = amplitude_at(*wav, 277.2, 48000, 120000);
  EXPECT_GT(mapped, 4.0 * own_key) << "523.3 Hz at " << mapped << ", 277.2 Hz at " << own_key;
}

// Values far beyond every range (1e39 reads as infinity), boards of
// thousands of pedals, the oversampling edge values: the engine keeps
// running and every exported sample is finite. A malformed board is refused
// with the reader's error. Each value goes to every kind in three boards of
// eight kinds on trk-b alone: a board of all 23 kinds in all four stages
// costs the sanitizer build more than a block, and an export the engine
// gives up (its buffer raised after lasting overruns) would judge nothing.
// No wait between a board and its export: the board is built before its
// command is queued, and whenever the audio thread takes it, before the
// export's first block or during it, every sample must be finite.
TEST_F(PedalBoardE2E, HostileBoardsLeaveTheOutputFinite) {
  Client ws;
  const Asset a = make_asset("pedal-hostile", 2.0, pedal_board_material, pedal_board_material);
  upload(ws, a);
  two_rigs(ws, a);
  claim_output(ws);
  const char* kinds[] = {"boost", "overdrive", "distortion", "fuzz", "ts9", "klon", "bigmuff", "fuzzface",
                         "rat", "compressor", "noiseGate", "eq", "chorus", "flanger", "phaser", "tremolo",
                         "vibrato", "autowah", "wah", "delay", "spring", "reverb", "harmonizer"};
  constexpr std::size_t kKinds = std::size(kinds);
  const char* names[] = {"gain", "tone", "drive", "level", "mix", "threshold", "ratio", "attack", "release", "makeup",
                         "character", "hold", "low", "lowMid", "mid", "hiMid", "high", "rate", "depth", "width",
                         "feedback", "buckets", "stages", "shape", "freq", "res", "pos", "range", "peak", "time",
                         "mode", "decay", "tension", "drip", "size", "damp", "sustain", "volume", "fuzz", "bias",
                         "gtrVol", "distortion", "filter", "treble", "v1", "v2", "v1Level", "v2Level", "root",
                         "scale"};
  // Both amps of trk-b at 1x and trk-a's rig off: the amps at 4x cost the
  // sanitizer build more than the pedals under test.
  pedal_board_set_fx(ws, "trk-a", {{"guitar.on", 0}});
  pedal_board_set_fx(ws, "trk-b", {{"guitar.dual", 1}, {"guitar.oversample", 1}});
  std::uint32_t request = 1;
  for (const double v : {1e39, -1e39, 1e30, -1e30, 1e6}) {
    nlohmann::json params = nlohmann::json::object();
    for (const char* n : names) params[n] = v;
    // Kinds [first, first + 8): two in the effects loop (which the dual
    // loop copies; the cheap ones lead each group), three before and three
    // after the amps; the three groups hold every kind. The circuit pedals
    // run at 1x and 2x oversampling in turn from value to value.
    for (const std::size_t first : {std::size_t{0}, std::size_t{8}, std::size_t{16}}) {
      const auto stage = [&](std::size_t from, std::size_t count) {
        nlohmann::json pedals = nlohmann::json::array();
        for (std::size_t k = first + from; k < first + from + count; ++k)
          pedals.push_back({{"type", kinds[k % kKinds]}, {"params", params}});
        return pedals;
      };
      send_board(ws, "trk-b", {{"fxLoop", stage(0, 2)}, {"pre", stage(2, 3)}, {"post", stage(5, 3)}, {"dual", true},
                               {"oversample", (request / 3) % 2 + 1}, {"input", {{"trimDb", v}, {"gateOn", true},
                                                                           {"gateThresholdDb", v}, {"gateReleaseMs", v}}}});
      const auto wav = export_mix(ws, 0.0, 4.0, request++);
      ASSERT_TRUE(wav.has_value()) << v << " from kind " << first;
      ASSERT_TRUE(all_finite(*wav)) << v << " from kind " << first;
    }
  }
  nlohmann::json many = nlohmann::json::array();
  for (std::size_t i = 0; i < 5000; ++i) many.push_back({{"type", kinds[i % kKinds]}, {"uid", std::to_string(i)}});
  // Cut to eight a stage; at 1x, as its four circuit pedals at the default
  // 4x in two stages cost the sanitizer build close to a whole block.
  send_board(ws, "trk-b", {{"pre", many}, {"post", many}, {"oversample", 1}});
  const auto wav = export_mix(ws, 0.0, 4.0, request++);
  ASSERT_TRUE(wav.has_value());
  EXPECT_TRUE(all_finite(*wav));

  // A pedal without a type makes the whole command malformed.
  send_board(ws, "trk-a", {{"pre", {{{"on", true}}}}});
  EXPECT_TRUE(engine_->wait_for_line("missing field `type`", std::chrono::seconds(5)));
}

}  // namespace
}  // namespace kv::e2e
