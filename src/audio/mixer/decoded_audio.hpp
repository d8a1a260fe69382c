// DecodedAudio: one audio asset in decoded form, shared read-only by the
// asset table, the decoded-asset cache, clip players and jobs. Created whole
// off the audio thread and never changed afterwards; freed when the last
// holder lets go (the audio side retires its references to the collector).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace kv::audio {

struct DecodedAudio {
    std::vector<float> samples;  // interleaved: frame 0 ch 0, frame 0 ch 1, ...
    std::uint64_t frames = 0;    // samples.size() / channels; a partial last frame is not counted
    std::uint32_t sample_rate = 1;  // at least 1
    std::uint16_t channels = 1;     // at least 1
    // Every sample a number within +-1e30, as make_decoded_audio found
    // (false when unknown): the clip read may then take a whole-sample
    // position as it is, since no interpolation term can overflow.
    bool samples_bounded = false;
};

using SharedDecodedAudio = std::shared_ptr<const DecodedAudio>;

// Builds the shared record, moving `samples` in: a rate of 0 is stored as 1,
// a channel count of 0 as 1. Any non-real-time thread; allocates.
[[nodiscard]] inline SharedDecodedAudio make_decoded_audio(std::vector<float> samples, std::uint32_t sample_rate,
                                                           std::uint16_t channels) {
    auto audio = std::make_shared<DecodedAudio>();
    audio->channels = channels == 0 ? std::uint16_t{1} : channels;
    audio->sample_rate = sample_rate == 0 ? 1U : sample_rate;
    audio->frames = samples.size() / audio->channels;
    audio->samples = std::move(samples);
    bool bounded = true;
    for (float v : audio->samples) bounded &= v >= -1e30F && v <= 1e30F;  // NaN fails both
    audio->samples_bounded = bounded;
    return audio;
}

// The channel count as the readers use it (0 read as 1).
[[nodiscard]] inline std::size_t channels_of(const DecodedAudio& audio) noexcept {
    return audio.channels == 0 ? 1 : audio.channels;
}

// Frames actually present: never more than the samples hold, so a record
// whose frame count overstates its samples cannot be read past its end.
[[nodiscard]] inline std::uint64_t readable_frames(const DecodedAudio& audio) noexcept {
    const std::uint64_t held = audio.samples.size() / channels_of(audio);
    return audio.frames < held ? audio.frames : held;
}

// Playing time in seconds (frames / rate).
[[nodiscard]] inline double decoded_duration_secs(const DecodedAudio& audio) noexcept {
    return static_cast<double>(audio.frames) / static_cast<double>(audio.sample_rate);
}

}  // namespace kv::audio
