// The sampler mounts: a track's "sampler" patch or a drum pad's sample read,
// built against a snapshot of the decoded assets and handed to the audio
// thread in one engine command. A patch that does not read is logged and
// leaves whatever is mounted playing.
//
// Threads: dispatcher tasks and the asset upload; never the audio thread.
// Each takes the session lock (or the drum registry's), then the asset
// table's, one at a time and briefly; building runs with no lock held.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "server/context/app_state.hpp"

namespace kv::server {

// A drum pad's sample request as SET_DRUM_SAMPLE left it: the track the
// pad's sampler plays into and the patch, kept as sent.
struct DrumSampleEntry {
    std::optional<std::string> track_id;
    nlohmann::json sampler;
};

// The drum pads' sample requests of one server (every copy of `app` sees the
// same registry), written by SET_DRUM_SAMPLE and read by the drum-sample
// mount. Lock its mutex around every use. Any non-real-time thread.
Locked<std::map<std::uint8_t, DrumSampleEntry>>& drum_sample_slots(const AppState& app);

// Mounts the track's "sampler" patch on its sampler; a track without one
// (or no such track) has its sampler removed. Logs "Sampler mounted on {}:
// {} zone(s)" or "Sampler patch for {} did not parse: {}".
void mount_sampler_patch(const AppState& app, std::string_view track_id);

// Mounts pad `slot`'s registered sample (none registered: the pad is
// cleared and plays its synthesized voice again). Logs "Drum sample mounted
// on slot {}: {} zone(s)" or "Drum sample for slot {} did not parse: {}".
void mount_drum_sample(const AppState& app, std::uint8_t slot);

// Every track that holds a "sampler" patch mounted again (an upload may
// have brought a zone's asset).
void remount_track_samplers(const AppState& app);

// Every registered drum pad's sample mounted again.
void remount_drum_samples(const AppState& app);

}  // namespace kv::server
