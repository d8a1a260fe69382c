// Edits and stops while a clip sounds, judged at the device: an edit that
// changes what a clip plays crossfades from the old sound to the new one,
// an edit that does not leaves every sample as it was, and a stop or pause
// fades the output out before the transport's stop clears what it clears,
// without moving the position the transport reports.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <numbers>
#include <string>
#include <vector>

#include "audio/engine/render_context.hpp"
#include "audio/fxchain/fx_chain.hpp"
#include "audio/mixer/clips/clip_playback.hpp"
#include "audio/mixer/mixer_topology.hpp"
#include "core/fxparams/fx_params.hpp"
#include "core/observer/observer_state.hpp"
#include "render_harness.hpp"

namespace kv::audio {
namespace edit_fades_test {

using testing::RenderHarness;

constexpr double kHz = 220.0;
constexpr float kAmp = 0.25F;
constexpr std::uint32_t kBlock = 200;  // an edit's 240-frame crossfade spans two blocks
constexpr std::size_t kSourceFrames = 48000 * 20;

// The sine's own largest step from one sample to the next.
double natural_step() { return 2.0 * static_cast<double>(kAmp) * std::sin(std::numbers::pi * kHz / 48000.0); }

std::shared_ptr<const DecodedAudio> sine_source() {
  static const std::shared_ptr<const DecodedAudio> source = [] {
    std::vector<float> s(kSourceFrames * 2);
    for (std::size_t i = 0; i < kSourceFrames; ++i) {
      s[2 * i] = s[2 * i + 1] =
          kAmp * static_cast<float>(std::sin(2.0 * std::numbers::pi * kHz * static_cast<double>(i) / 48000.0));
    }
    return make_decoded_audio(std::move(s), 48000, 2);
  }();
  return source;
}

AudioClipPlayer sine_clip(const char* track, std::uint64_t key, double start_beats, double length_beats) {
  AudioClipPlayer p;
  p.track_id = track;
  p.clip_key = key;
  p.source = sine_source();
  p.start_beats = start_beats;
  p.length_beats = length_beats;
  return p;
}

// The arrangement the tests start from: a long sine clip on "T" and a later
// clip on "U".
std::vector<AudioClipPlayer> base_clips() {
  std::vector<AudioClipPlayer> v;
  v.push_back(sine_clip("T", 1, 0.0, 30.0));
  v.push_back(sine_clip("U", 2, 20.0, 4.0));
  return v;
}

AudioCommand install(const std::vector<AudioClipPlayer>& clips) {
  auto list = make_owned<ClipPlayerList>();
  for (const AudioClipPlayer& c : clips) {
    AudioClipPlayer p = sine_clip(c.track_id.c_str(), c.clip_key, c.start_beats, c.length_beats);
    p.gain = c.gain;
    p.source_offset_secs = c.source_offset_secs;
    list->players.push_back(std::move(p));
  }
  auto active = make_active_clip_storage(*list);
  return AudioCommand::InstallClipPlayers{std::move(list), std::move(active)};
}

core::Track audio_track(const char* id) {
  core::Track t;
  t.id = id;
  t.kind = "audio";
  t.fader = 1.0;
  return t;
}

// The engine with both tracks and `clips`, its output faded in, stopped at 0.
struct ClipRoad {
  explicit ClipRoad(const std::vector<AudioClipPlayer>& clips) {
    h.observer->native_output_owned.store(1);
    const std::vector<core::Track> tracks{audio_track("T"), audio_track("U")};
    send(AudioCommand::InstallMixerTopology{build_mixer_topology(tracks, 48000).topology});
    send(install(clips));
    for (int b = 0; b < 8; ++b) h.render(512);
    send(AudioCommand::Play{});
  }
  void send(AudioCommand c) { ASSERT_TRUE(try_send_cmd(h.senders(), std::move(c))); }
  // `blocks` blocks of kBlock frames; the device's left side appended to `out`.
  void run(int blocks, std::vector<float>& out) {
    for (int b = 0; b < blocks; ++b) {
      h.render(kBlock);
      for (std::uint32_t i = 0; i < kBlock; ++i) out.push_back(h.buffer[2 * i]);
    }
  }
  RenderHarness h;
};

double largest_step(const std::vector<float>& v, std::size_t from = 1) {
  double step = 0.0;
  for (std::size_t i = std::max<std::size_t>(from, 1); i < v.size(); ++i) {
    step = std::max(step, std::fabs(static_cast<double>(v[i]) - static_cast<double>(v[i - 1])));
  }
  return step;
}

// First frame of [from, to) where a and b differ; `to` when none.
std::size_t first_difference(const std::vector<float>& a, const std::vector<float>& b, std::size_t from,
                             std::size_t to) {
  for (std::size_t i = from; i < to; ++i) {
    if (a[i] != b[i]) return i;
  }
  return to;
}

TEST(ClipEdits, ASoundingClipCrossfadesToItsEditAndOtherwiseStaysSampleExact) {
  constexpr int kBefore = 61;  // the edit lands at frame 12200, where the sine is at -0.125
  constexpr int kAfter = 90;   // to frame 30200, past the trimmed clip's new start
  constexpr std::size_t kEditFrame = static_cast<std::size_t>(kBefore) * kBlock;
  constexpr std::size_t kFade = 240;  // 5 ms
  struct Case {
    const char* what;
    std::function<void(std::vector<AudioClipPlayer>&)> edit;
    bool changes_sound;
  } const cases[] = {
      {"moved a quarter beat later", [](auto& v) { v[0].start_beats += 0.25; }, true},
      {"cut to end before the playhead", [](auto& v) { v[0].length_beats = 0.25; }, true},
      {"muted (its player gone)", [](auto& v) { v.erase(v.begin()); }, true},
      {"trimmed to start past the playhead",
       [](auto& v) {
         v[0].start_beats = 1.0;
         v[0].length_beats = 29.0;
         v[0].source_offset_secs = 0.5;
       },
       true},
      {"gain 1 to 0.5", [](auto& v) { v[0].gain = 0.5F; }, true},
      {"lengthened past its end", [](auto& v) { v[0].length_beats = 31.0; }, false},
      {"another clip moved", [](auto& v) { v[1].start_beats = 22.0; }, false},
  };
  for (const Case& c : cases) {
    std::vector<AudioClipPlayer> edited = base_clips();
    c.edit(edited);
    // The edit while the clip sounds, and the two arrangements played
    // whole.
    std::vector<float> played;
    ClipRoad road(base_clips());
    road.run(kBefore, played);
    road.send(install(edited));
    road.run(kAfter, played);
    std::vector<float> before;
    ClipRoad old_road(base_clips());
    old_road.run(kBefore + kAfter, before);
    std::vector<float> after;
    ClipRoad new_road(edited);
    new_road.run(kBefore + kAfter, after);

    EXPECT_LE(largest_step(played), 3.0 * natural_step()) << c.what;
    EXPECT_EQ(first_difference(played, before, 0, kEditFrame), kEditFrame) << c.what;
    if (c.changes_sound) {
      EXPECT_LT(first_difference(played, after, kEditFrame, kEditFrame + kFade), kEditFrame + kFade)
          << c.what << ": the edit did not fade";
      EXPECT_EQ(first_difference(played, after, kEditFrame + kFade, played.size()), played.size())
          << c.what << ": not the edited clip after the fade";
    } else {
      EXPECT_EQ(first_difference(played, before, kEditFrame, played.size()), played.size()) << c.what;
    }
  }
}

// A stop or a pause of a sounding clip: the device output falls to silence
// over 3 ms, smoothly, and stays there; the transport reports the position
// it was stopped at, and stopped, from the stop's own block on.
TEST(StopFade, StopAndPauseFallSmoothlyToSilenceWhereTheTransportStopped) {
  constexpr std::size_t kFade = 144;  // 3 ms
  for (const bool stop : {true, false}) {
    const char* what = stop ? "stop" : "pause";
    ClipRoad road(base_clips());
    std::vector<float> out;
    road.run(40, out);
    const std::size_t stop_frame = out.size();
    const core::TransportBlock at = core::read_transport(*road.h.observer);
    road.send(stop ? AudioCommand(AudioCommand::Stop{}) : AudioCommand(AudioCommand::Pause{}));
    road.run(1, out);
    const core::TransportBlock after = core::read_transport(*road.h.observer);
    EXPECT_EQ(after.playing, 0) << what;
    EXPECT_EQ(after.position_secs, at.position_secs) << what;
    EXPECT_EQ(after.position_beats, at.position_beats) << what;
    road.run(10, out);
    EXPECT_EQ(core::read_transport(*road.h.observer).position_secs, at.position_secs) << what;

    ASSERT_GT(std::fabs(out[stop_frame - 1]), 0.05F) << what << ": the clip was not sounding";
    EXPECT_LE(largest_step(out, stop_frame - 8), 3.0 * natural_step()) << what;
    EXPECT_NE(out[stop_frame + kFade / 2], 0.0F) << what << ": no fade, a cut";
    for (std::size_t i = stop_frame + kFade; i < out.size(); ++i) {
      ASSERT_EQ(out[i], 0.0F) << what << " at " << i - stop_frame << " frames after the stop";
    }
  }
}

// A master echo of the clip: a stop clears it, but only once the output has
// faded, so the output falls smoothly and then stays silent; a pause lets it
// ring on, and it comes back as smoothly as it went.
TEST(StopFade, AStopClearsTheTailsUnderItsFadeAndAPauseLetsThemRingOn) {
  for (const bool stop : {true, false}) {
    const char* what = stop ? "stop" : "pause";
    ClipRoad road(base_clips());
    core::FxParams p = core::fx_params_all_off();
    p.delay_on = 1;
    p.delay_taps = 1;
    p.delay_time = 0.05F;
    p.delay_feedback = 0.3F;
    p.delay_mix = 0.3F;
    road.send(AudioCommand::SetMasterFxParams{make_owned<core::FxParams>(clone_fx_params(p))});
    std::vector<float> out;
    road.run(61, out);  // stopped where the sine is at -0.125
    const std::size_t stop_frame = out.size();
    road.send(stop ? AudioCommand(AudioCommand::Stop{}) : AudioCommand(AudioCommand::Pause{}));
    road.run(40, out);
    EXPECT_LE(largest_step(out, stop_frame - 8), 3.0 * natural_step()) << what;
    float late = 0.0F;
    for (std::size_t i = stop_frame + 1200; i < out.size(); ++i) late = std::max(late, std::fabs(out[i]));
    if (stop) {
      EXPECT_EQ(late, 0.0F) << what;
    } else {
      EXPECT_GT(late, 0.01F) << what;
    }
  }
}

}  // namespace edit_fades_test
}  // namespace kv::audio
