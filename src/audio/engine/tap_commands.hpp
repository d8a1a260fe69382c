// The analysis taps and the harmony map on the audio thread: mounting and
// detaching a strip's viz, bass and harm taps, installing the harmony map
// every strip's first chain reads, and the per-block walk that fills the
// bass and harm taps' frames.
#pragma once

#include "audio/engine/audio_command.hpp"

namespace kv::audio {

struct RenderContext;
struct FxChain;

// Applies TapMountViz, TapMountBass, TapMountHarm and SetHarmonyMap; false
// for any other command. Whatever is replaced is left in the command, which
// the caller retires. Audio thread; allocates and frees nothing.
bool apply_tap_cmd_rt(RenderContext& ctx, AudioCommand& command) noexcept;

// Points a newly mounted chain at the harmony map in force.
void link_harmony_map_rt(const RenderContext& ctx, FxChain& chain) noexcept;

// Once per block, after the visualisation frame: for every strip in mixer
// order, its bass tap, then its harm tap, when mounted and enabled, gets one
// frame of the first chain's bass readouts or harmonizer telemetry (zeros
// when the chain is not ready or the kind is off). Audio thread; allocates
// and frees nothing.
void walk_analysis_taps_rt(RenderContext& ctx) noexcept;

}  // namespace kv::audio
