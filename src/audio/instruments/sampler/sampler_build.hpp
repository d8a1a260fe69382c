// Turning a read sampler patch and the decoded assets it names into the
// engine-side patch, its zones and a ready instrument, off the audio thread:
// regions, key and velocity ranges, round-robin and choke groups by number,
// loops snapped to zero crossings with their crossfades. Both mounts (a
// track's sampler and a drum pad's sample) build through
// build_sampler_mount, so they cannot drift apart.
//
// Threads: the mount jobs (any non-real-time thread); everything allocates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "audio/engine/owned.hpp"
#include "audio/instruments/sampler/sampler_patch_json.hpp"
#include "audio/instruments/sampler_instrument.hpp"
#include "audio/instruments/sampler_patch.hpp"
#include "audio/mixer/decoded_audio.hpp"
#include "core/util/result.hpp"

namespace kv::audio {

// The engine's decoded assets by hash, as the mount jobs snapshot them.
using SampleAssetMap = std::unordered_map<std::string, SharedDecodedAudio>;

// A copy of the map: every key copied, every sample shared once more. The
// caller holds the map's lock only around this call.
[[nodiscard]] SampleAssetMap clone_sample_asset_map(const SampleAssetMap& map);

// 0 for no name or the empty name; else the name's 1-based place in
// `names`, appending it when new (exact bytes).
[[nodiscard]] std::int32_t intern_group_name(std::vector<std::string>& names, const std::optional<std::string>& name);

// The frame k nearest to `frame` (at most 512 frames away, first channel)
// where the sample crosses zero between k and k + 1; the earlier of two at
// the same distance; the frame itself (limited to the last) when none.
[[nodiscard]] std::uint64_t nearest_zero_crossing(const DecodedAudio& sample, std::uint64_t frame);

struct LoopRegion {
  std::uint64_t start = 0;
  std::uint64_t end = 0;  // the zone loops only when end > start
  std::uint64_t xfade_frames = 0;
};

// The loop of a zone: only for the modes "forward" and "pingpong" and a
// region of at least 4 frames; both ends snapped to zero crossings inside
// the region; the crossfade at most half the loop and never before the
// region start.
[[nodiscard]] LoopRegion find_loop_region(const DecodedAudio& sample, const std::optional<std::string>& loop_mode,
                                          float loop_start, float loop_end, float loop_xfade,
                                          std::uint64_t region_start, std::uint64_t region_end);

// What one zone of a patch asks for, besides the patch-wide loop settings.
struct ZoneRequest {
  std::int32_t root_note = 60;
  std::int32_t low_note = 0;
  std::int32_t high_note = 127;
  std::int32_t low_vel = 1;
  std::int32_t high_vel = 127;
  std::optional<std::string> group;
  std::optional<std::string> exclusive_group;
  float gain = 1.0F;
  float xfade_vel = 0.0F;
  std::optional<float> region_start;  // fractions of the sample length
  std::optional<float> region_end;
  bool reverse = false;
};

// Builds one zone and appends it to `zones`; group names are interned into
// `names` (group first). A zone gain is limited to 0..16.
void build_sampler_zone(const SamplerPatchJson& patch, std::vector<SamplerZone>& zones,
                        std::vector<std::string>& names, SharedDecodedAudio sample, const ZoneRequest& zone);

// The patch-wide record with its defaults; never fails. Tuning is limited
// to ±96 semitones, envelope times to 0..60 s, LFO rates to 0..200 Hz,
// LFO depths and the gain to 0..16 (depths to ±16), so every voice can end
// and no sample becomes infinite.
[[nodiscard]] SamplerPatchData build_sampler_patch(const SamplerPatchJson& json, std::vector<SamplerZone> zones);

// The zones of a patch from a snapshot: the "zones" list when it has any
// entry (zones whose asset is missing are skipped), else the top-level
// single zone when its asset is there, else none.
[[nodiscard]] std::vector<SamplerZone> build_sampler_zones(const SamplerPatchJson& patch,
                                                           const SampleAssetMap& snapshot);

struct SamplerMount {
  Owned<SamplerInstrument> instrument;
  std::size_t zone_count = 0;
};

// Zones, patch and instrument for `owner_id`, with the sinc table made
// ready first. Fails only when memory runs out.
[[nodiscard]] core::Result<SamplerMount> build_sampler_mount(const SamplerPatchJson& patch,
                                                             const SampleAssetMap& snapshot, std::string owner_id);

}  // namespace kv::audio
