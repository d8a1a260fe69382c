// Transport stop clears the echoes and reverb tails of the effect chains,
// a bounded share a block; a pause lets them ring on. A render's set-up holds the chains, those
// mounted before its first frame as well, and the rest of chains it did not
// hold goes a bounded share a block. A render's start brings the built-in
// instruments back to rest as a new stream builds them, keeping their
// parameters; a live play or seek only releases them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "audio/engine/instrument_rest.hpp"
#include "audio/fxchain/fx_chain.hpp"
#include "audio/engine/transport_chain_rest.hpp"
#include "audio/mixer/mixer_topology.hpp"
#include "core/session/records.hpp"
#include "orchestra/rack/orchestra_rack.hpp"
#include "synth/engine/hyper_engine.hpp"
#include "synth/params/hyper_params.hpp"
#include "../fxchain/chain_lines.hpp"
#include "render_harness.hpp"

namespace kv::audio {
namespace {

float peak_of(const std::vector<float>& buffer, std::size_t samples) {
  float peak = 0.0F;
  for (std::size_t i = 0; i < samples; ++i) peak = std::max(peak, std::fabs(buffer[i]));
  return peak;
}

TEST(TransportTails, StopClearsTheMasterDelayAndReverbAndPauseKeepsThem) {
  struct Case {
    const char* what;
    AudioCommand (*command)();
    bool stop;
  } const cases[] = {
      {"stop", [] { return AudioCommand(AudioCommand::Stop{}); }, true},
      {"pause", [] { return AudioCommand(AudioCommand::Pause{}); }, false},
      // A block may run between the stop a render sends and its set-up.
      {"a render's set-up",
       [] { return AudioCommand(AudioCommand::SetCaptureStrip{CaptureTarget{CaptureTarget::Kind::Master, {}}, false, 7}); },
       true},
  };
  for (const Case& c : cases) {
    testing::RenderHarness h;
    core::FxParams p = core::fx_params_all_off();
    p.delay_on = 1;
    p.delay_taps = 1;
    p.delay_time = 0.01F;
    p.delay_feedback = 0.9F;
    p.delay_mix = 0.5F;
    p.reverb_on = 1;
    p.reverb_decay = 1.0F;
    auto params = make_owned<core::FxParams>(clone_fx_params(p));
    ASSERT_TRUE(try_send_cmd(h.senders(), AudioCommand(AudioCommand::SetMasterFxParams{std::move(params)})));
    ASSERT_TRUE(try_send_cmd(h.senders(), AudioCommand(AudioCommand::Play{})));
    h.render(128);
    // Sound that went through the master chain a moment ago.
    std::vector<float> l(128, 0.0F), r(128, 0.0F);
    l[0] = r[0] = 0.8F;
    process_fx_chain(*h.ctx->master_chain, l, r, *h.ctx->master_fx_params, h.ctx->sample_rate);
    ASSERT_TRUE(try_send_cmd(h.senders(), c.command()));
    h.render(128);
    ASSERT_TRUE(try_send_cmd(h.senders(), AudioCommand(AudioCommand::Play{})));
    float peak = 0.0F;
    for (int b = 0; b < 20; ++b) {
      h.render(128);
      peak = std::max(peak, peak_of(h.ctx->master_l, 128));
    }
    if (c.stop) {
      EXPECT_EQ(peak, 0.0F) << c.what;
    } else {
      EXPECT_GT(peak, 0.01F) << c.what;
    }
  }
}


// A render's set-up holds every chain until the render's first frame: the
// chain does not run (nothing moves it from rest) and the master is silent.
// The render's Play, a stop or the render's end lets it run again; settings
// sent during the hold are stood on at the Play, not glided to.
TEST(TransportTails, ARendersSetUpHoldsTheChainsUntilItsFirstFrameOrItsEnd) {
  constexpr std::uint32_t kRender = 9;
  struct Case {
    const char* what;
    AudioCommand (*command)();
  } const cases[] = {
      {"the render's play", [] { return AudioCommand(AudioCommand::Play{kRender}); }},
      {"a stop", [] { return AudioCommand(AudioCommand::Stop{}); }},
      {"the render's end",
       [] { return AudioCommand(AudioCommand::SetCaptureStrip{CaptureTarget{}, false, kRender}); }},
  };
  for (const Case& c : cases) {
    testing::RenderHarness h;
    const auto send = [&](AudioCommand command) { ASSERT_TRUE(try_send_cmd(h.senders(), std::move(command))); };
    core::FxParams p = core::fx_params_all_off();
    p.reverb_on = 1;
    p.reverb_decay = 0.9F;
    p.gain_on = 1;
    send(AudioCommand::SetMasterFxParams{make_owned<core::FxParams>(clone_fx_params(p))});
    send(AudioCommand::Play{});
    for (int b = 0; b < 4; ++b) h.render(64);
    FxChain& chain = *h.ctx->master_chain;
    ASSERT_TRUE(chain.ran_any_since_rest) << c.what;
    send(AudioCommand::Stop{});
    send(AudioCommand::SetCaptureStrip{CaptureTarget{CaptureTarget::Kind::Master, {}}, false, kRender});
    for (int b = 0; b < 100 && h.ctx->chain_rest_owed; ++b) h.render(64);
    ASSERT_FALSE(h.ctx->chain_rest_owed) << c.what;
    // The render waits (its fence, the plug-ins' reset): the chain stays put.
    p.gain_gain = -12.0F;
    send(AudioCommand::SetMasterFxParams{make_owned<core::FxParams>(clone_fx_params(p))});
    float peak = 0.0F;
    for (int b = 0; b < 20; ++b) {
      h.render(64);
      peak = std::max(peak, peak_of(h.ctx->master_l, 64));
    }
    EXPECT_TRUE(chain.held_for_render) << c.what;
    EXPECT_FALSE(chain.ran_any_since_rest) << c.what << ": the held chain ran";
    EXPECT_EQ(peak, 0.0F) << c.what;
    send(c.command());
    h.render(64);
    EXPECT_FALSE(chain.held_for_render) << c.what;
    EXPECT_TRUE(chain.ran_any_since_rest) << c.what << ": the chain did not run again";
    if (std::string_view(c.what) == "the render's play") {
      EXPECT_NEAR(chain.gain.current, std::pow(10.0F, -12.0F / 20.0F), 1e-4F) << "the level was glided to";
      EXPECT_EQ(chain.gain.current, chain.gain.target);
    }
  }
}


core::Track tails_audio_track(std::string id) {
  core::Track t;
  t.id = std::move(id);
  t.kind = "audio";
  t.fader = 1.0;
  return t;
}

// A chain whose delay and reverb ran costs three rest units.
Owned<FxChain> heavy_chain() {
  core::FxParams p = core::fx_params_all_off();
  p.delay_on = 1;
  p.delay_time = 0.5F;
  p.reverb_on = 1;
  p.reverb_decay = 0.9F;
  return build_fx_chain(48000.0F, clone_fx_params(p));
}

// Tracks t0..t(n-1), each with a heavy chain, played live for a while.
struct ChainRig {
  testing::RenderHarness h;
  std::vector<FxChain*> chains;

  void send(AudioCommand command) { ASSERT_TRUE(try_send_cmd(h.senders(), std::move(command))); }

  // `stop`: the rig ends with a stop after its play.
  explicit ChainRig(int n, bool stop = true) {
    std::vector<core::Track> tracks;
    for (int i = 0; i < n; ++i) tracks.push_back(tails_audio_track("t" + std::to_string(i)));
    send(AudioCommand::InstallMixerTopology{build_mixer_topology(tracks, 48000).topology});
    h.render(64);
    for (int i = 0; i < n; ++i) {
      Owned<FxChain> chain = heavy_chain();
      chains.push_back(chain.get());
      send(AudioCommand::MountFxChain{"t" + std::to_string(i), std::move(chain)});
    }
    send(AudioCommand::Play{});
    for (int b = 0; b < 8; ++b) h.render(64);
    if (!stop) return;
    send(AudioCommand::Stop{});
    h.render(64);
  }

  std::size_t owing() const {
    return static_cast<std::size_t>(std::count_if(chains.begin(), chains.end(), [](const FxChain* c) { return c->rest_owed; }));
  }
};

// A chain mounted while a render waits for its first frame (a track's
// settings edited meanwhile) is held with the others: it does not run, so
// the first frame has only its settings to take.
TEST(TransportTails, AChainMountedWhileARenderWaitsIsHeldUntilItsFirstFrame) {
  constexpr std::uint32_t kRender = 11;
  ChainRig rig(1);
  rig.send(AudioCommand::SetCaptureStrip{CaptureTarget{CaptureTarget::Kind::Master, {}}, false, kRender});
  for (int b = 0; b < 100 && rig.h.ctx->chain_rest_owed; ++b) rig.h.render(64);
  ASSERT_FALSE(rig.h.ctx->chain_rest_owed);
  Owned<FxChain> mounted = heavy_chain();
  FxChain& chain = *mounted;
  rig.send(AudioCommand::MountFxChain{"t0", std::move(mounted)});
  for (int b = 0; b < 10; ++b) rig.h.render(64);
  EXPECT_TRUE(chain.held_for_render);
  EXPECT_FALSE(chain.ran_any_since_rest) << "the chain mounted while the render waits ran";
  rig.send(AudioCommand::Play{kRender});
  rig.h.render(64);
  EXPECT_FALSE(chain.held_for_render);
  EXPECT_FALSE(rig.h.ctx->chain_rest_owed);
}

// Chains a render's set-up did not hold (its set-up reached another
// stream) and that ran are rested from the render's first frame a bounded
// share a block, as the set-up's debt is: eight chains whose delay and
// reverb ran (their lines nearly clear since the stop), so a block pays at
// most the chains its rest units cover and the one that may overrun them.
TEST(TransportTails, ARendersFirstFrameRestsTheChainsItDidNotHoldABoundedShareABlock) {
  constexpr std::uint32_t kRender = 12;
  ChainRig rig(8);
  for (const FxChain* c : rig.chains) ASSERT_TRUE(c->ran_any_since_rest);
  const std::size_t per_block = kChainRestUnitsPerBlock / (kChainRestBaseUnits + 2 * kHeavyKindRestUnits) + 1;
  ASSERT_LT(per_block, 8U);
  rig.send(AudioCommand::Play{kRender});
  rig.h.render(64);
  std::vector<std::size_t> owing{8, rig.owing()};
  for (int b = 0; b < 10 && rig.h.ctx->chain_rest_owed; ++b) {
    rig.h.render(64);
    owing.push_back(rig.owing());
  }
  for (std::size_t i = 1; i < owing.size(); ++i) {
    EXPECT_LT(owing[i], owing[i - 1]) << "block " << i << " paid no chain";
    EXPECT_LE(owing[i - 1] - owing[i], per_block) << "block " << i << " paid more than its share";
  }
  EXPECT_EQ(owing.back(), 0U);
  EXPECT_FALSE(rig.h.ctx->chain_rest_owed);
  for (const FxChain* c : rig.chains) EXPECT_FALSE(c->held_for_render);
}

// A stop after long playing, every chain's delay and reverb lines written
// all round: no block clears more than a block's share of them (a stop
// and a render's set-up, which sends one, never clear them all at once),
// each chain is silent and does not run until its own are clear, and
// then every line is clear and the chains run again.
TEST(TransportTails, AStopClearsFilledLinesABoundedShareABlock) {
  constexpr int kChains = 6;
  ChainRig rig(kChains, false);
  for (FxChain* c : rig.chains) testing::fill_tail_lines(*c, 0.25F);
  const auto lines_of = [&](std::size_t i) { return testing::written(*rig.chains[i]); };
  std::vector<std::size_t> held(kChains);
  std::size_t total = 0;
  for (std::size_t i = 0; i < held.size(); ++i) total += held[i] = lines_of(i);
  ASSERT_GT(total, 4 * std::size_t{kChainRestUnitsPerBlock}) << "the lines are not full";
  rig.send(AudioCommand::Stop{});
  // The stop first fades the output out, the chains still running; its
  // clear begins where the fade ends.
  for (int b = 0; b < 100 && (b == 0 || rig.h.ctx->stop_fade.halting); ++b) rig.h.render(64);
  ASSERT_FALSE(rig.h.ctx->stop_fade.halting);
  for (std::size_t i = 0; i < held.size(); ++i) {
    ASSERT_TRUE(fx_chain_silenced(*rig.chains[i])) << "chain " << i << " owes no clear after the stop";
    held[i] = lines_of(i);
  }
  // A chain silent after a block still owes the rest of its clear and did
  // not run; one that plays again had all it still held cleared in it.
  std::vector<bool> owing(held.size(), true);
  int blocks = 0;
  while (std::count(owing.begin(), owing.end(), true) > 0 && blocks < 1000) {
    rig.h.render(64);
    ++blocks;
    std::size_t cleared = 0;
    for (std::size_t i = 0; i < held.size(); ++i) {
      if (!owing[i]) continue;
      if (!fx_chain_silenced(*rig.chains[i])) {
        cleared += held[i];
        owing[i] = false;
        continue;
      }
      const std::size_t left = lines_of(i);
      ASSERT_LE(left, held[i]) << "chain " << i << " ran with its lines half clear, block " << blocks;
      cleared += held[i] - left;
      held[i] = left;
    }
    EXPECT_LE(cleared, std::size_t{kChainRestUnitsPerBlock}) << "block " << blocks << " cleared more than its share";
  }
  EXPECT_GT(blocks, 4);
  rig.h.render(64);
  EXPECT_FALSE(rig.h.ctx->chain_rest_owed);
  for (std::size_t i = 0; i < held.size(); ++i) {
    EXPECT_FALSE(owing[i]) << "chain " << i << " is still silent";
    // Running again after its clear, the chain has written a few blocks.
    EXPECT_GT(lines_of(i), 0U) << "chain " << i;
    EXPECT_LT(lines_of(i), std::size_t{kChainRestUnitsPerBlock}) << "chain " << i << ": its old lines were left";
  }
}

constexpr std::uint32_t kRestRender = 7;

// Settings a rest must keep: a long synth release with the LFO on the
// pitch, a kick at full level for 4 s, drum slot 0 as built.
SynthParams rest_synth_params() {
  SynthParams p;
  p.amp_release = 10.0F;
  p.lfo_depth = 0.5F;
  p.lfo_dest = 1;
  return p;
}

KickParams rest_kick_params() {
  KickParams p;
  p.sustain = 1.0F;
  p.decay = 4.0F;
  p.release = 4.0F;
  return p;
}

LiveNoteEvent rest_synth_note() {
  LiveNoteEvent e;
  e.is_on = 1;
  e.note = 69;
  e.velocity = 100;
  return e;  // no arrival time: played at once
}

struct RestRig {
  testing::RenderHarness h;

  void send(AudioCommand command) { ASSERT_TRUE(try_send_cmd(h.senders(), std::move(command))); }

  // A master strip, the settings, and some time with every instrument idle.
  RestRig() {
    send(AudioCommand::InstallMixerTopology{build_mixer_topology({}, 48000).topology});
    send(AudioCommand::SetSynthPatch{rest_synth_params()});
    send(AudioCommand::SetKickParam{rest_kick_params()});
    for (int b = 0; b < 16; ++b) h.render(512);
  }

  void strike() {
    send(AudioCommand::LiveNoteOn{rest_synth_note()});
    send(AudioCommand::KickTrigger{1.0F, {}});
    send(AudioCommand::DrumTrigger{1.0F, 0, 36, {}});
  }

  // Notes struck and played for a while, then stopped: they release.
  void play_and_stop() {
    strike();
    for (int b = 0; b < 9; ++b) h.render(512);
    send(AudioCommand::Stop{});
    h.render(300);
  }

  // The master's two sides over `blocks` blocks of 512 frames.
  std::vector<float> master(int blocks) {
    std::vector<float> out;
    for (int b = 0; b < blocks; ++b) {
      h.render(512);
      out.insert(out.end(), h.ctx->master_l.begin(), h.ctx->master_l.begin() + 512);
      out.insert(out.end(), h.ctx->master_r.begin(), h.ctx->master_r.begin() + 512);
    }
    return out;
  }
};

bool rest_anything_sounds(const RenderContext& ctx) {
  const bool synth = std::any_of(ctx.synth.voices.begin(), ctx.synth.voices.end(),
                                 [](const SynthVoice& v) { return v.active; });
  bool drums = false;
  for (const DrumSlot& s : ctx.drum_kit.slots) {
    for (const dsp::DrumVoice& v : s.voices) drums = drums || v.active;
  }
  return synth || ctx.kick.active || drums;
}

TEST(InstrumentRest, ARenderStartRestsTheInstrumentsAndALiveCommandReleasesThem) {
  struct Case {
    const char* name;
    AudioCommand (*command)();
    bool rests;
  };
  const Case cases[] = {
      {"the render's set-up",
       [] { return AudioCommand(AudioCommand::SetCaptureStrip{CaptureTarget{CaptureTarget::Kind::Master, {}}, false, kRestRender}); },
       true},
      {"the render's play", [] { return AudioCommand(AudioCommand::Play{kRestRender}); }, true},
      {"a live play", [] { return AudioCommand(AudioCommand::Play{}); }, false},
      {"a live seek", [] { return AudioCommand(AudioCommand::Seek{0.0}); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RestRig rig;
    rig.play_and_stop();
    ASSERT_TRUE(rest_anything_sounds(*rig.h.ctx)) << "nothing rings after the stop";
    rig.send(c.command());
    rig.h.render(0);  // takes the command
    const RenderContext& ctx = *rig.h.ctx;
    EXPECT_EQ(rest_anything_sounds(ctx), !c.rests);
    if (!c.rests) continue;
    for (const SynthVoice& v : ctx.synth.voices) {
      EXPECT_EQ(v.envelope_stage, kEnvelopeStageOff);
      EXPECT_TRUE(std::all_of(v.pluck_line.begin(), v.pluck_line.end(), [](float x) { return x == 0.0F; }));
    }
    EXPECT_EQ(ctx.synth.lfo_phase, 0.0F);
    EXPECT_EQ(ctx.kick.random_state, KickVoice{}.random_state);
    // The settings stay.
    EXPECT_EQ(ctx.synth.patch.amp_release, 10.0F);
    EXPECT_EQ(ctx.synth.patch.lfo_dest, 1);
    EXPECT_EQ(ctx.kick.params.decay, 4.0F);
    EXPECT_EQ(ctx.kick.params.sustain, 1.0F);
  }
}

// What the instruments play from a render's start is what a new context
// plays: no tail, the LFO from its start, the kick's noise from its seed.
TEST(InstrumentRest, AfterARenderStartTheInstrumentsPlayAsANewContextDoes) {
  RestRig fresh;
  fresh.send(AudioCommand::Play{kRestRender});
  fresh.strike();
  const std::vector<float> want = fresh.master(12);
  ASSERT_GT(*std::max_element(want.begin(), want.end()), 0.05F) << "nothing sounds";

  RestRig played;
  played.play_and_stop();
  played.h.render(1000);
  played.send(AudioCommand::Play{kRestRender});
  played.strike();
  const std::vector<float> got = played.master(12);
  ASSERT_EQ(got.size(), want.size());
  std::size_t first_gap = got.size();
  for (std::size_t i = 0; i < got.size() && first_gap == got.size(); ++i) {
    if (got[i] != want[i]) first_gap = i;
  }
  EXPECT_EQ(first_gap, got.size()) << "sample " << first_gap << ": " << got[first_gap] << " against "
                                   << want[first_gap];
}

template <class T>
Owned<T> rest_owned(std::unique_ptr<T> p) {
  return Owned<T>(p.release(), OwnedDeleter<T>{[](T* q) noexcept { delete q; }});
}

// A render's rest of the synth engines and orchestras follows what sounded
// and goes a bounded share per block: after every voice of a full rack (128
// voices, each 5 units with its physical model) and of two engines sounded,
// the set-up's block rests at most a budget's worth, each following block
// too, until all 160 are rested once; the Play's rest then finds nothing to
// do, as nothing sounded since.
TEST(InstrumentRest, TheOwedRestGoesABoundedShareABlockUntilDone) {
  RestRig rig;
  RenderContext& ctx = *rig.h.ctx;
  std::vector<float> doc(synth::kHyperParamCount);
  for (std::size_t i = 0; i < doc.size(); ++i) doc[i] = synth::hyper_param_default(i);
  doc[1024] = 1.0F;  // 16 voices
  for (int i = 0; i < 2; ++i) ctx.hyper_engines.push_back(rest_owned(synth::new_hyper_engine("e", 48000.0F, 512, doc).engine));
  ctx.orchestras.push_back(rest_owned(orchestra::new_orchestra_rack("o", 48000.0F, 24, 128)));
  OrchestraRack& rack = *ctx.orchestras[0];
  for (std::size_t k = 0; k < 128; ++k) {
    orchestra::orchestra_note_on_rt(rack, static_cast<std::uint8_t>(k % 24), static_cast<std::uint8_t>(30 + k % 60), 0.8F);
  }
  for (auto& e : ctx.hyper_engines) {
    for (std::uint8_t k = 0; k < 16; ++k) ASSERT_TRUE(synth::queue_hyper_note_rt(*e, 0, static_cast<std::uint8_t>(40 + k), 0.8F));
  }
  rig.h.render(256);
  const auto rested = [&] {
    std::uint64_t n = rack.voices_rested;
    for (auto& e : ctx.hyper_engines) n += e->voices_rested;
    return n;
  };
  // The voices' rest units so far: 5 for an orchestra voice, 1 for an
  // engine's (the racks' units come on top).
  const auto units = [&] {
    std::uint64_t n = 5 * rack.voices_rested;
    for (auto& e : ctx.hyper_engines) n += e->voices_rested;
    return n;
  };
  ASSERT_EQ(rested(), 0U);
  rig.send(AudioCommand::SetCaptureStrip{CaptureTarget{CaptureTarget::Kind::Master, {}}, false, kRestRender});
  std::uint64_t before = 0;
  int blocks = 0;
  do {
    rig.h.render(256);
    ++blocks;
    // Items go while any budget is left: the last may overrun it by its
    // own cost less one.
    EXPECT_LE(units() - before, kInstrumentRestUnitsPerBlock + 4) << "block " << blocks;
    EXPECT_GT(units(), before) << "block " << blocks << " did nothing while work was owed";
    before = units();
  } while (ctx.instrument_rest_owed && blocks < 100);
  EXPECT_FALSE(ctx.instrument_rest_owed);
  EXPECT_EQ(rested(), 128U + 32U) << "each voice that sounded, once";
  EXPECT_GE(blocks, 6);
  rig.send(AudioCommand::Play{kRestRender});
  rig.h.render(256);
  EXPECT_EQ(rested(), 160U) << "nothing sounded since the set-up";
  EXPECT_FALSE(ctx.instrument_rest_owed);
}

}  // namespace
}  // namespace kv::audio
