/*
 * Adapts a streaming stretcher to the untyped callback table that a ClipStretcher is driven
 * through. The builder splits the source into one or two channel buffers, sets the warp map,
 * copies the stretcher for the standby stream and puts each of the two behind its own table. From
 * then on the callbacks cast the state pointer back to the stretcher, and the ClipStretcher
 * destructor frees both through the destroy callback.
 */
#include "audio/mixer/clips/clip_stretch_engine.hpp"

#include <algorithm>
#include <vector>

#include "audio/mixer/clips/buffer_conversions.hpp"

namespace kv::audio {
namespace {

stretch::StreamingStretcher& stretcher_of(void* state) noexcept {
    return *static_cast<stretch::StreamingStretcher*>(state);
}

std::size_t process_rt(void* state, float* left, float* right, std::size_t frames, std::size_t channels) noexcept {
    // A null right side makes this span empty and forces one channel below, whatever count was
    // passed.
    const std::span<float> r = right != nullptr ? std::span<float>(right, frames) : std::span<float>();
    return stretch::process_streaming_stretch(stretcher_of(state), std::span<float>(left, frames), r,
                                              right != nullptr ? channels : 1);
}

void reset_rt(void* state, const StretchStart& start) noexcept {
    // The stretcher chooses its mode and FFT size from its own warp map on
    // the next render; only the transposition comes from the start state.
    stretch::StreamingStretcher& s = stretcher_of(state);
    // Set before the reset, so the stream restarts at this pitch instead of sliding towards it.
    s.pitch_target = start.rate;
    stretch::reset_streaming_stretcher(s);
}

bool seek_rt(void* state, std::int64_t position) noexcept {
    if (position < 0) return false;
    stretch::seek_streaming_stretcher(stretcher_of(state), static_cast<double>(position));
    return true;
}

void destroy(void* state) noexcept { delete static_cast<stretch::StreamingStretcher*>(state); }

StretchEngine engine_of(stretch::StreamingStretcher* state) noexcept {
    StretchEngine e;
    e.state = state;
    e.process = &process_rt;
    e.reset = &reset_rt;
    e.seek = &seek_rt;
    e.destroy = &destroy;
    return e;
}

}  // namespace

std::unique_ptr<ClipStretcher> build_clip_stretcher(const DecodedAudio& source,
                                                    std::span<const stretch::WarpSegment> segments) {
    std::vector<std::vector<float>> channels;
    if (channels_of(source) < 2) {
        channels.push_back(downmix_to_mono(source));
    } else {
        StereoBuffers pair = split_stereo_channels(source);
        channels.push_back(std::move(pair.left));
        channels.push_back(std::move(pair.right));
    }
    const stretch::StretchConfig config;  // adaptive size, soft locking of 3 bins, phase diffusion
    auto engine = std::make_unique<stretch::StreamingStretcher>(
        stretch::new_streaming_stretcher(channels, channels.size(), config));
    // The map goes in before the standby copy is made, so both streams warp alike.
    stretch::set_warp_segments(*engine, segments);

    auto clip = std::make_unique<ClipStretcher>();
    clip->stereo = channels.size() == 2;
    clip->max_fft_size = static_cast<std::uint32_t>(engine->max_fft_size);
    if (!segments.empty()) clip->stretch_ratio = static_cast<float>(segments.front().ratio);
    // The standby stream shares the source samples; only its state is new.
    auto standby = std::make_unique<stretch::StreamingStretcher>(*engine);
    // Ownership passes to the tables here, after both allocations, so a copy that throws still
    // frees the first stretcher.
    clip->engine = engine_of(engine.release());
    clip->standby = engine_of(standby.release());
    return clip;
}

void set_clip_stretcher_pitch(ClipStretcher& s, double factor) {
    // Stored as given; the reset clamps it into the start state and restarts both streams, so 6.0
    // stays 6.0 here but they start at 4.0.
    s.pitch_ratio = factor;
    reset_clip_stretcher_rt(s);
}

}  // namespace kv::audio
