// The publishers of the per-track analysis taps, each a 33 ms tick on the
// server's runtime that forwards binary analysis frames to every /ws client:
// - the visualisation taps: each node's newest FFT (0xA7) and scope (0xA9)
//   frame, once per new generation;
// - the bass taps (0xA8) and the harmonizer taps (0xAA): the newest frame
//   each tap queued since the last tick; older queued frames and every sent
//   one go back to the tap for the audio thread to fill again;
// - the EQ analysis of subscribed tracks (0xA6): the phase analyser's newest
//   coherence frame.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "audio/taps/analysis_tap.hpp"
#include "audio/taps/viz_tap.hpp"
#include "server/publish/analysis_frames.hpp"

namespace kv::audio {
struct TapRegistry;
}  // namespace kv::audio

namespace kv::server {

using FrameSink = std::function<void(FrameBytes)>;

// The visualisation publisher's memory: one frame cache per track with a
// live tap (a replaced tap starts a fresh cache), and the slot it encodes
// from.
struct VizTapPublisher {
    std::map<std::string, std::unique_ptr<audio::VizFrameCache>, std::less<>> caches;
    TapSlot slot;
};

// One tick: FFT node 1, FFT node 2, then (when the FFT and scope masks
// share a node) scope node 1 and scope node 2, for every live tap in
// track-id order; caches of tracks without a live tap are dropped. Server
// runtime; the registry lock is held only to copy the live handles.
void run_viz_tap_tick(VizTapPublisher& publisher, audio::TapRegistry& registry, const FrameSink& sink);

// One tick of the bass or harmonizer publisher: under the registry lock
// each live tap's queue is drained to its newest frame (older ones go back
// to the tap); after the lock the frames are encoded, handed to `sink` and
// returned to their taps. Server runtime.
void run_analysis_tap_tick(audio::TapRegistry& registry, audio::AnalysisTapKind kind, const FrameSink& sink);

// One tick of the harmonizer publisher for the taps on harmonizer pedals:
// as above, in the same 0xAA frame as the track's own harmonizer.
void run_pedal_tap_tick(audio::TapRegistry& registry, const FrameSink& sink);

// One tick of the EQ analysis publisher: for each subscribed track with a
// live phase analyser, the newest coherence frame the worker queued since
// the last tick (older ones are freed) becomes one 0xA6 frame. The registry
// lock is held only while draining. Server runtime.
void run_eq_analysis_tick(audio::TapRegistry& registry, const FrameSink& sink);

}  // namespace kv::server
