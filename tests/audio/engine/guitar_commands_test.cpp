#include "audio/engine/guitar_commands.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "audio/engine/retired_object.hpp"
#include "audio/fxchain/fx_chain.hpp"
#include "audio/fxchain/fx_guitar.hpp"
#include "audio/mixer/mixer_topology.hpp"
#include "dsp/amp/nam_reader.hpp"
#include "render_harness.hpp"

namespace kv::audio {
namespace {

core::Track guitar_commands_audio_track(std::string id) {
  core::Track t;
  t.id = std::move(id);
  t.kind = "audio";
  t.fader = 1.0;
  return t;
}

// An LSTM that returns its input, trained at `rate`.
Owned<AmpModel> identity_model(float rate) {
  auto record = make_owned<AmpModel>();
  record->model = dsp::read_nam_model(R"({"architecture":"LSTM","config":{"hidden_size":1,"num_layers":1},)"
                                      R"("weights":[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0],"sample_rate":)" +
                                      std::to_string(static_cast<int>(rate)) + "}");
  if (record->model) {
    std::get<dsp::LstmModel>(record->model->network).skip = 1.0F;
    dsp::nam_set_host_rate(*record->model, 48000.0F);
  }
  return record;
}

Owned<CabinetIr> cabinet(float value, std::size_t taps) {
  std::vector<float> ir(taps, 0.0F);
  ir[0] = value;
  auto record = make_owned<CabinetIr>();
  record->pair = *dsp::load_cab_ir(ir, {});
  return record;
}

// Track A has the guitar kind on with both amps at oversampling 4; track B
// has no chain. Every render runs on a thread the guard marks real-time.
struct GuitarCommandsRig {
  GuitarCommandsRig() {
    const std::vector<core::Track> tracks = {guitar_commands_audio_track("A"), guitar_commands_audio_track("B")};
    send(AudioCommand::InstallMixerTopology{build_mixer_topology(tracks, 48000).topology});
    core::FxParams p = core::fx_params_all_off();
    p.guitar_on = 1;
    p.guitar_dual = 1;
    p.guitar_pickup = 2;
    send(AudioCommand::MountFxChain{"A", build_fx_chain(48000.0F, clone_fx_params(p))});
    h.render(256);
  }
  void send(AudioCommand c) { ASSERT_TRUE(h.senders().general.try_send(std::move(c))); }
  dsp::GuitarState& guitar() { return h.ctx->mixer->rows[row_of(*h.ctx->mixer, "A")].chains.front()->guitar; }
  FxChain& chain() { return *h.ctx->mixer->rows[row_of(*h.ctx->mixer, "A")].chains.front(); }
  // Retired model records that still hold a model.
  int retired_models() {
    int n = 0;
    while (auto object = h.collector.receiver.try_recv()) {
      if (auto* m = std::get_if<Owned<AmpModel>>(&*object); m && *m && (*m)->model) ++n;
    }
    return n;
  }
  // Retired cabinet records that still hold a response.
  int retired_responses() {
    int n = 0;
    while (auto object = h.collector.receiver.try_recv()) {
      if (auto* ir = std::get_if<Owned<CabinetIr>>(&*object); ir && *ir && ((*ir)->pair.left || (*ir)->pair.right)) ++n;
    }
    return n;
  }
  testing::RenderHarness h;
};

TEST(GuitarCommands, PairsRotateThroughTheSlotsAndReplacedOnesAreRetired) {
  GuitarCommandsRig rig;
  rig.send(AudioCommand::SetGuitarIr{"A", cabinet(1.0F, 24576), 0});
  rig.h.render(256);
  dsp::CabSlot& left = rig.guitar().amp_a.cab_left;
  ASSERT_TRUE(left.current);
  EXPECT_FALSE(left.previous);
  EXPECT_EQ(left.fade, 1.0F);
  EXPECT_EQ(rig.retired_responses(), 0);

  rig.send(AudioCommand::SetGuitarIr{"A", cabinet(-1.0F, 300), 0});
  rig.h.render(64);
  ASSERT_TRUE(left.previous);
  EXPECT_EQ(left.previous->head_taps[0], 1.0F);
  EXPECT_EQ(left.current->head_taps[0], -1.0F);
  EXPECT_GT(left.fade, 0.0F);
  EXPECT_LT(left.fade, 1.0F);  // 64 of 960 samples into the fade
  EXPECT_EQ(rig.retired_responses(), 0);

  // The third hands the first back; it leaves on the collector.
  rig.send(AudioCommand::SetGuitarIr{"A", cabinet(0.5F, 10), 0});
  rig.h.render(64);
  EXPECT_EQ(rig.retired_responses(), 1);
  EXPECT_EQ(left.previous->head_taps[0], -1.0F);

  // Rig 1 is amp B; an empty pair fades amp B back to its fixed filter.
  rig.send(AudioCommand::SetGuitarIr{"A", cabinet(0.25F, 2000), 7});
  rig.h.render(2048);
  EXPECT_TRUE(rig.guitar().amp_b.cab_left.current);
  rig.send(AudioCommand::SetGuitarIr{"A", make_owned<CabinetIr>(), 1});
  rig.h.render(64);
  EXPECT_FALSE(rig.guitar().amp_b.cab_left.current);
  EXPECT_TRUE(rig.guitar().amp_b.cab_left.previous);
  EXPECT_LT(rig.guitar().amp_b.cab_left.fade, 1.0F);
}

TEST(GuitarCommands, WithoutTrackOrChainTheRecordIsRetiredWhole) {
  GuitarCommandsRig rig;
  for (const char* id : {"B", "nobody"}) {
    rig.send(AudioCommand::SetGuitarIr{id, cabinet(1.0F, 128), 0});
    rig.h.render(64);
    EXPECT_EQ(rig.retired_responses(), 1) << id;
  }
  EXPECT_FALSE(rig.guitar().amp_a.cab_left.current);
}

// A model goes into amp A (rig false) or amp B, its conversion latency into
// the chain's; the model it replaces leaves on the collector.
TEST(GuitarCommands, ModelsInstallRetireAndJoinTheLatency) {
  GuitarCommandsRig rig;
  rig.send(AudioCommand::SetGuitarNam{"A", identity_model(44100.0F), false});
  rig.h.render(256);
  ASSERT_TRUE(rig.guitar().amp_a.model);
  EXPECT_EQ(rig.guitar().amp_a.model->sample_rate, 44100.0F);
  EXPECT_EQ(rig.chain().latency.resampling, 35U);  // 44.1 kHz in 48 kHz
  EXPECT_EQ(rig.retired_models(), 0);

  // Amp B (dual on) at 96 kHz converts with 16 + ceil(17 / 2) = 25: the larger stays.
  rig.send(AudioCommand::SetGuitarNam{"A", identity_model(96000.0F), true});
  rig.h.render(64);
  ASSERT_TRUE(rig.guitar().amp_b.model);
  EXPECT_EQ(rig.chain().latency.resampling, 35U);
  EXPECT_EQ(rig.guitar().amp_b.align_delay, 10U);

  // No model empties amp A's slot; the old model is retired, not freed here.
  rig.send(AudioCommand::SetGuitarNam{"A", make_owned<AmpModel>(), false});
  rig.h.render(64);
  EXPECT_FALSE(rig.guitar().amp_a.model);
  EXPECT_EQ(rig.chain().latency.resampling, 25U);
  EXPECT_EQ(rig.retired_models(), 1);

  // A track without a chain: the model is retired whole.
  rig.send(AudioCommand::SetGuitarNam{"B", identity_model(48000.0F), false});
  rig.h.render(64);
  EXPECT_EQ(rig.retired_models(), 1);
}

}  // namespace
}  // namespace kv::audio
