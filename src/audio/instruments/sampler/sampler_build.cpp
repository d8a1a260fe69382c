/*
 * Turns a parsed patch and a snapshot of decoded samples into a mounted instrument. Control runs
 * downward from build_sampler_mount: zones are built first, the patch record then takes them over,
 * and the instrument receives that record as shared const data. Within a zone, the region must be
 * settled before the loop, because the loop is fitted inside it and its crossfade is measured from
 * the region start. Most numbers are clamped on the way in. The code keeps no state of its own;
 * the table of group names lives for one build_sampler_zones call, so group numbers compare only
 * within one patch.
 */
#include "audio/instruments/sampler/sampler_build.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <new>
#include <utility>

#include "audio/instruments/sampler/sampler_sinc.hpp"
#include "core/util/convert.hpp"

namespace kv::audio {

namespace {

constexpr float kMaxSeconds = 60.0F;
constexpr float kMaxGain = 16.0F;
// Also bounds the pitch envelope, whose amount is in semitones: 9600 / 100 gives its limit of 96.
constexpr float kMaxTuneCents = 9600.0F;
constexpr float kMaxLfoRate = 200.0F;

float clamp_time(float seconds) noexcept { return std::clamp(seconds, 0.0F, kMaxSeconds); }

// Round half away from zero into a frame index; negative results are 0.
std::uint64_t round_frames(double v) noexcept { return core::saturate_cast<std::uint64_t>(std::round(std::max(v, 0.0))); }

// An LFO that is present never ends up Off: an unknown wave becomes Sine and an unknown target
// becomes FilterCutoff. Only a missing object keeps the default target.
SamplerLfo lfo_from(const std::optional<LfoJson>& json) {
  SamplerLfo lfo;
  if (!json) return lfo;  // target Off
  lfo.rate = std::clamp(json->rate, 0.0F, kMaxLfoRate);
  lfo.depth = std::clamp(json->depth, -kMaxGain, kMaxGain);
  if (json->wave == "triangle") {
    lfo.wave = SamplerLfoWave::Triangle;
  } else if (json->wave == "square") {
    lfo.wave = SamplerLfoWave::Square;
  } else if (json->wave == "sawtooth") {
    lfo.wave = SamplerLfoWave::Saw;
  } else {
    lfo.wave = SamplerLfoWave::Sine;
  }
  if (json->target == "pitch") {
    lfo.target = SamplerLfoTarget::Pitch;
  } else if (json->target == "amp") {
    lfo.target = SamplerLfoTarget::Amplitude;
  } else if (json->target == "pan") {
    lfo.target = SamplerLfoTarget::Pan;
  } else {
    lfo.target = SamplerLfoTarget::FilterCutoff;
  }
  return lfo;
}

// Any unlisted text gives LowPass. None is not reachable from here; build_sampler_patch sets it
// when the patch has no filter object.
SamplerFilterType filter_type_from(const std::string& text) noexcept {
  if (text == "bp") return SamplerFilterType::BandPass;
  if (text == "hp") return SamplerFilterType::HighPass;
  if (text == "notch") return SamplerFilterType::Notch;
  if (text == "peak") return SamplerFilterType::Peak;
  return SamplerFilterType::LowPass;
}

}  // namespace

SampleAssetMap clone_sample_asset_map(const SampleAssetMap& map) { return map; }

// Names are only appended, so a number already handed out stays valid. A zone's group and
// exclusive group share this one table, so the same text gives the same number in both.
std::int32_t intern_group_name(std::vector<std::string>& names, const std::optional<std::string>& name) {
  if (!name || name->empty()) return 0;
  const auto it = std::find(names.begin(), names.end(), *name);
  if (it != names.end()) return static_cast<std::int32_t>(it - names.begin()) + 1;
  names.push_back(*name);
  return static_cast<std::int32_t>(names.size());
}

std::uint64_t nearest_zero_crossing(const DecodedAudio& sample, std::uint64_t frame) {
  const std::uint64_t f = readable_frames(sample);
  // Returning here also keeps f - 1 below from wrapping when the sample is empty.
  if (f <= 1) return frame;
  const std::size_t c = channels_of(sample);
  const std::uint64_t p = std::min(frame, f - 1);
  const std::uint64_t first = p > 512 ? p - 512 : 0;
  const std::uint64_t last = std::min(p + 512, f - 1);
  std::uint64_t best = p;
  std::uint64_t best_distance = UINT64_MAX;
  for (std::uint64_t k = first; k + 1 <= last; ++k) {
    const float a = sample.samples[k * c];
    const float b = sample.samples[(k + 1) * c];
    // The second frame must be strictly past zero, so silence does not count as a crossing and a
    // run of zeros matches at its last zero. For 0.2, 0, -0.1 the match is the middle frame, not
    // the first.
    if (!((a <= 0.0F && b > 0.0F) || (a >= 0.0F && b < 0.0F))) continue;
    const std::uint64_t d = k > p ? k - p : p - k;
    if (d < best_distance) {  // strictly nearer: the earlier wins a tie
      best_distance = d;
      best = k;
    }
  }
  return best;
}

LoopRegion find_loop_region(const DecodedAudio& sample, const std::optional<std::string>& loop_mode,
                            float loop_start, float loop_end, float loop_xfade, std::uint64_t region_start,
                            std::uint64_t region_end) {
  const std::uint64_t f = readable_frames(sample);
  // With f at least 4, f - 2 cannot wrap and s + 2 stays within f, which keeps the bounds of the
  // clamp for e in order.
  if (!loop_mode || (*loop_mode != "forward" && *loop_mode != "pingpong") || f < 4) return {};
  const std::uint64_t s = std::min(region_start, f - 2);
  const std::uint64_t e = std::clamp(region_end, s + 2, f);
  // The same care for the loop points: a region of 4 or more frames keeps s <= e - 2 for the
  // clamps below.
  if (e - s < 4) return {};
  const double fd = static_cast<double>(f);
  const std::uint64_t ls = std::clamp(round_frames(static_cast<double>(loop_start) * fd), s, e - 2);
  const std::uint64_t le = std::clamp(round_frames(static_cast<double>(loop_end) * fd), ls + 1, e);
  const std::uint64_t ls2 = std::clamp(nearest_zero_crossing(sample, ls), s, e - 2);
  std::uint64_t le2 = std::clamp(nearest_zero_crossing(sample, le), s, e);
  // Both ends can snap to the same crossing, or the end to an earlier one. The loop then becomes a
  // single frame, and its crossfade comes out as 0.
  if (le2 <= ls2) le2 = std::min(ls2 + 1, e);
  const std::uint64_t wanted = round_frames(static_cast<double>(sample.sample_rate) * static_cast<double>(loop_xfade));
  // With a region from 0, a loop of 250..750 and 0.01 s at 48000 Hz, 480 frames are wanted, but
  // half the loop and the room before it both allow 250, so 250 is used. A loop that begins at the
  // region start gets no crossfade.
  const std::uint64_t xfade = std::min({wanted, (le2 - ls2) / 2, ls2 - s});
  return {ls2, le2, xfade};
}

void build_sampler_zone(const SamplerPatchJson& patch, std::vector<SamplerZone>& zones,
                        std::vector<std::string>& names, SharedDecodedAudio sample, const ZoneRequest& request) {
  SamplerZone zone;
  const std::uint64_t frames = sample ? readable_frames(*sample) : 0;
  // Counting at least one frame keeps n - 1 from wrapping and gives an empty sample the region
  // 0..1.
  const std::uint64_t n = std::max<std::uint64_t>(frames, 1);
  const double nd = static_cast<double>(n);
  zone.region_start = 0;
  if (request.region_start) {
    // The start rounds down and the end rounds up, so partly covered frames are kept: with 10
    // frames, 0.25 to 0.75 gives 2..8.
    const double v = std::floor(static_cast<double>(*request.region_start) * nd);
    zone.region_start = std::min(core::saturate_cast<std::uint64_t>(std::max(v, 0.0)), n - 1);
  }
  zone.region_end = n;
  if (request.region_end) {
    const double v = std::ceil(static_cast<double>(*request.region_end) * nd);
    zone.region_end = std::min(core::saturate_cast<std::uint64_t>(std::max(v, 0.0)), n);
  }
  // An end at or before the start leaves a region of one frame. The start is at most n - 1, so
  // this cannot pass n.
  zone.region_end = std::max(zone.region_end, zone.region_start + 1);
  if (sample) {
    const LoopRegion loop =
        find_loop_region(*sample, patch.loop_mode, patch.loop_start.value_or(0.0F), patch.loop_end.value_or(1.0F),
                         patch.loop_xfade.value_or(0.0F), zone.region_start, zone.region_end);
    zone.loop_start = loop.start;
    zone.loop_end = loop.end;
    zone.loop_xfade_frames = loop.xfade_frames;
  }
  zone.group = intern_group_name(names, request.group);
  zone.exclusive_group = intern_group_name(names, request.exclusive_group);
  zone.root_note = request.root_note;
  zone.low_note = request.low_note;
  zone.high_note = request.high_note;
  zone.low_vel = std::clamp(request.low_vel, 1, 127);
  zone.high_vel = std::clamp(request.high_vel, 1, 127);
  zone.gain = std::clamp(request.gain, 0.0F, kMaxGain);
  zone.xfade_vel = request.xfade_vel;
  zone.vel_to_start = std::clamp(patch.vel_to_start.value_or(0.0F), 0.0F, 0.95F);
  zone.reverse = request.reverse;
  zone.pingpong = patch.loop_mode && *patch.loop_mode == "pingpong";
  // Moved only now, since the region and loop steps above still read through this pointer.
  zone.sample = std::move(sample);
  zones.push_back(std::move(zone));
}

SamplerPatchData build_sampler_patch(const SamplerPatchJson& json, std::vector<SamplerZone> zones) {
  SamplerPatchData p;
  p.zones = std::move(zones);
  if (json.filter) {
    p.filter.cutoff = json.filter->cutoff;
    p.filter.resonance = json.filter->resonance;
    p.filter.env_amount = json.filter->env_amount;
    p.filter.drive = json.filter->drive;
    p.filter.type = filter_type_from(json.filter->type);
  } else {
    p.filter.type = SamplerFilterType::None;
  }
  p.lfo1 = lfo_from(json.lfo);
  p.lfo2 = lfo_from(json.lfo2);
  if (json.filter_env) {
    p.filter_env = SamplerFilterEnvelope{clamp_time(json.filter_env->attack), clamp_time(json.filter_env->decay),
                                         json.filter_env->sustain, clamp_time(json.filter_env->release),
                                         json.filter_env->amount};
  }
  if (json.pitch_env) {
    p.pitch_env = SamplerPitchEnvelope{std::clamp(json.pitch_env->amount, -kMaxTuneCents / 100.0F,
                                                  kMaxTuneCents / 100.0F),
                                       clamp_time(json.pitch_env->decay)};
  }
  // The defaults apply only to absent fields: an attack given as 0 stays 0 and does not become 3
  // ms.
  p.attack = json.attack ? clamp_time(*json.attack) : 0.003F;
  p.hold = json.hold ? clamp_time(*json.hold) : 0.0F;
  p.decay = json.decay ? clamp_time(*json.decay) : 0.0F;
  p.sustain = json.sustain ? std::clamp(*json.sustain, 0.0F, 1.0F) : 1.0F;
  // Unlike the other times, release has a floor above zero, so a patch asking for 0 still gets 5
  // ms.
  p.release = std::clamp(json.release, 0.005F, kMaxSeconds);
  p.gain = std::clamp(json.gain, 0.0F, kMaxGain);
  p.vel_to_cutoff = json.vel_to_cutoff;
  // The sum is limited, not its parts: 100 semitones with -500 cents gives 9500 and passes
  // unchanged.
  const float cents = 100.0F * json.tune_semitones.value_or(0.0F) + json.tune_cents.value_or(0.0F);
  p.tune_cents = std::clamp(cents, -kMaxTuneCents, kMaxTuneCents);
  p.vel_track = std::clamp(json.vel_track.value_or(1.0F), 0.0F, 1.0F);
  p.drive = std::clamp(json.drive.value_or(0.0F), 0.0F, 1.0F);
  return p;
}

std::vector<SamplerZone> build_sampler_zones(const SamplerPatchJson& patch, const SampleAssetMap& snapshot) {
  std::vector<SamplerZone> zones;
  std::vector<std::string> names;
  if (snapshot.empty()) return zones;
  // A list with entries decides alone: if all its assets are missing the result is empty, with no
  // fall back to the top-level sample.
  if (patch.zones && !patch.zones->empty()) {
    for (const ZoneJson& z : *patch.zones) {
      const auto it = snapshot.find(z.asset_hash);
      if (it == snapshot.end() || !it->second) continue;
      ZoneRequest r;
      r.root_note = z.root_note;
      r.low_note = z.low_note;
      r.high_note = z.high_note;
      r.low_vel = z.low_vel;
      r.high_vel = z.high_vel;
      r.group = z.group;
      // A zone's own name wins over the patch's even when it is empty, and an empty name interns
      // to 0, so a zone can opt out of the patch-wide group.
      r.exclusive_group = z.exclusive_group ? z.exclusive_group : patch.exclusive_group;
      r.gain = z.gain.value_or(1.0F);
      r.xfade_vel = z.xfade_vel.value_or(0.0F);
      r.region_start = z.region_start;
      r.region_end = z.region_end;
      r.reverse = z.reverse.value_or(false);
      build_sampler_zone(patch, zones, names, it->second, r);
    }
    return zones;
  }
  if (!patch.asset_hash) return zones;
  const auto it = snapshot.find(*patch.asset_hash);
  if (it == snapshot.end() || !it->second) return zones;
  // Velocity range, gain, velocity crossfade and group keep the ZoneRequest defaults here; the
  // patch's gain is applied in build_sampler_patch.
  ZoneRequest r;
  r.root_note = patch.root_note;
  r.low_note = patch.low_note;
  r.high_note = patch.high_note;
  r.exclusive_group = patch.exclusive_group;
  r.region_start = patch.region_start;
  r.region_end = patch.region_end;
  r.reverse = patch.reverse.value_or(false);
  build_sampler_zone(patch, zones, names, it->second, r);
  return zones;
}

core::Result<SamplerMount> build_sampler_mount(const SamplerPatchJson& patch, const SampleAssetMap& snapshot,
                                               std::string owner_id) {
  try {
    std::vector<SamplerZone> zones = build_sampler_zones(patch, snapshot);
    // Counted before the vector is moved into the patch. A count of 0 is not treated as an error
    // here.
    const std::size_t count = zones.size();
    auto data = std::make_shared<const SamplerPatchData>(build_sampler_patch(patch, std::move(zones)));
    ensure_sinc_table();
    auto instrument = build_sampler_instrument(std::move(owner_id), std::move(data));
    if (!instrument) return std::unexpected(std::move(instrument.error()));
    return SamplerMount{std::move(*instrument), count};
  } catch (const std::bad_alloc&) {
    return core::fail("not enough memory to build a sampler patch");
  }
}

}  // namespace kv::audio
