// A render context wired to real channels, for driving the render entry
// block by block in tests.
#pragma once

#include <memory>
#include <vector>

#include "audio/engine/audio_command.hpp"
#include "audio/engine/render_context.hpp"
#include "audio/engine/render_entry.hpp"
#include "audio/engine/retired_object.hpp"
#include "audio/engine/viz_frame.hpp"
#include "core/observer/observer_state.hpp"

namespace kv::audio::testing {

struct RenderHarness {
  // `priority_capacity` other than 64 lets a test queue more priority
  // commands than one block drains.
  explicit RenderHarness(float sample_rate = 48000.0F, std::uint64_t channels = 2,
                         bool playing = false, std::size_t priority_capacity = kPriorityChannelCapacity)
      : observer(core::new_observer_state()) {
    channels_ = new_audio_command_channels(observer->refused_commands);
    if (priority_capacity != kPriorityChannelCapacity) {
      auto [tx, rx] = new_audio_command_channel(priority_capacity);
      channels_.senders.priority = std::move(tx);
      channels_.receivers.priority = std::move(rx);
    }
    collector = new_collector_channel();
    viz = new_viz_channels();
    observer->playing_flag.store(playing ? 1 : 0);
    RenderHandles handles;
    handles.commands = std::move(channels_.receivers);
    handles.observer = observer;
    handles.collector = collector.link;
    handles.viz = std::move(viz.link);
    ctx = build_render_context(StreamFacts{sample_rate, channels, false}, std::move(handles));
    buffer.assign(static_cast<std::size_t>(channels) * 8192, 1.0F);
  }

  // Renders `frames` frames (sample count frames × channels unless given).
  void render(std::uint64_t frames) { render_samples(frames * ctx->output_channels); }
  void render_samples(std::uint64_t samples) {
    if (buffer.size() < samples) buffer.assign(samples, 1.0F);
    render_output_block_rt(*ctx, buffer.data(), samples, CallbackTiming{});
  }

  AudioCommandSenders& senders() { return channels_.senders; }

  std::shared_ptr<core::ObserverState> observer;
  CollectorChannel collector;
  VizChannels viz;
  std::unique_ptr<RenderContext> ctx;
  std::vector<float> buffer;

 private:
  AudioCommandChannels channels_;
};

}  // namespace kv::audio::testing
