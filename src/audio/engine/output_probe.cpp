/*
 * Finds an output configuration the device accepts by building a stream for each candidate and
 * discarding it. The search collects sample rates and buffer sizes from the ranges the device
 * reports, then tries the combinations in order until one build succeeds. The caller's config
 * doubles as the working copy and carries the result back.
 */
#include "audio/engine/output_probe.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include "core/log/log.hpp"

namespace kv::audio {

std::string buffer_size_text(const platform::StreamConfig& config) {
    if (!config.fixed_buffer_frames) return "Default";
    return "Fixed(" + std::to_string(*config.fixed_buffer_frames) + ")";
}

bool probe_output_config(platform::AudioDevice& device, const platform::StreamConfig& config,
                         platform::SampleFormat format) {
    // The probe stream is never started; should a layer call it anyway, it
    // writes silence.
    auto stream = device.build_output_stream(
        config, platform::stream_type_for(format),
        [](const platform::StreamBuffer& b, const platform::StreamTiming&) {
            const std::size_t bytes = b.type == platform::StreamSampleType::I16 ? 2 : 4;
            // Zero bytes mean the value 0 in signed integers and floats alike, so one fill serves
            // both; 512 four-byte samples clear 2048 bytes.
            std::fill_n(static_cast<unsigned char*>(b.data), b.samples * bytes, 0);
        },
        [](const platform::StreamError&) {});
    if (stream) return true;
    core::logger(core::LogTarget::Audio)
        .debug("output probe {} Hz buf={} fmt={} rejected: {}", config.sample_rate, buffer_size_text(config),
               platform::sample_format_name(format), stream.error());
    return false;
}

bool search_output_configs(platform::AudioDevice& device, std::uint16_t channels, platform::SampleFormat format,
                           platform::StreamConfig& config) {
    // The requested rate comes first and stays a candidate even if no reported range contains it.
    // If the ranges cannot be read, it is the only one.
    std::vector<std::uint32_t> rates{config.sample_rate};
    auto add_rate = [&](std::uint32_t r) {
        if (std::find(rates.begin(), rates.end(), r) == rates.end()) rates.push_back(r);
    };
    std::optional<platform::BufferSizeRange> limits;
    if (auto ranges = device.supported_output_configs()) {
        for (const auto& range : *ranges) {
            if (range.channels != channels) continue;
            auto inside = [&](std::uint32_t r) { return range.min_sample_rate <= r && r <= range.max_sample_rate; };
            for (std::uint32_t r : kStandardRates) {
                if (inside(r)) add_rate(r);
            }
            // A range's own minimum fails this test only when it exceeds the maximum, so a
            // reversed range adds no rates.
            if (inside(range.min_sample_rate)) add_rate(range.min_sample_rate);
            if (inside(range.max_sample_rate)) add_rate(range.max_sample_rate);
            if (range.buffer_size) limits = range.buffer_size;
        }
    }
    // The empty entry leaves the buffer size to the device and is tried before any fixed size.
    std::vector<std::optional<std::uint32_t>> buffers{std::nullopt};
    // Limits whose minimum exceeds the maximum cannot be clamped into;
    // they are ignored.
    if (limits && limits->min <= limits->max) {
        auto add_buffer = [&](std::uint32_t b) {
            // With limits 128 to 1024, sizes 64 and 128 both become 128, which is added once.
            const std::uint32_t v = std::clamp(b, limits->min, limits->max);
            if (std::find(buffers.begin(), buffers.end(), std::optional<std::uint32_t>(v)) == buffers.end()) {
                buffers.emplace_back(v);
            }
        };
        add_buffer(limits->min);
        for (std::uint32_t b : kStandardBufferSizes) add_buffer(b);
        add_buffer(limits->max);
    }
    // Every rate is tried with one buffer size before the next size: 3 rates and 4 sizes make at
    // most 12 probes.
    for (const auto& b : buffers) {
        for (std::uint32_t r : rates) {
            // Overwritten on each attempt: on success config holds the accepted pair, on failure
            // the last one tried, so a caller that needs the original must keep a copy.
            config.fixed_buffer_frames = b;
            config.sample_rate = r;
            if (probe_output_config(device, config, format)) return true;
        }
    }
    return false;
}

}  // namespace kv::audio
