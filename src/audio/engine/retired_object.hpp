// RetiredObject and the collector link: what the audio thread hands to the
// collector thread "kv-audio-gc" instead of freeing memory itself.
//
// The variant index is the retirement kind (0..35; kinds 4 and 13 are
// unused); index 36 holds a whole FxParams record. Dropping a RetiredObject
// releases what it holds, which is why only the collector may drop one once
// it left the audio thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "audio/engine/owned.hpp"
#include "audio/engine/payload_types.hpp"
#include "core/channel/bounded.hpp"
#include "core/fxparams/fx_params.hpp"

namespace kv::audio {

struct RetiredClipPlayers {
  Owned<ClipPlayerList> players;
  Owned<std::vector<std::uint32_t>> player_indices;
};

template <std::uint8_t Kind>
struct UnusedRetiredKind {};

using RetiredObject = std::variant<
    Owned<PluginInsert>,                       // 0
    Owned<PluginInstrument>,                   // 1
    Owned<FxChain>,                            // 2
    Owned<GuardHandle>,                        // 3
    UnusedRetiredKind<4>,                      // 4
    Owned<MixerTopology>,                      // 5
    std::shared_ptr<const HarmonyMap>,         // 6
    Owned<NoteSchedule>,                       // 7
    Owned<DrumSchedule>,                       // 8
    Owned<ControllerSchedule>,                 // 9
    RetiredClipPlayers,                        // 10
    std::shared_ptr<const core::TempoMap>,     // 11
    Owned<dsp::MonitorProcessor>,              // 12
    UnusedRetiredKind<13>,                     // 13
    Owned<RhythmPatch>,                        // 14
    Owned<PedalBoard>,                         // 15
    Owned<PedalBoardUpdate>,                   // 16
    std::shared_ptr<PhaseAnalyzerTap>,         // 17
    Owned<HyperEngine>,                        // 18
    Owned<OrchestraRack>,                      // 19
    Owned<std::vector<float>>,                 // 20 orchestra section parameters
    std::shared_ptr<VizTap>,                   // 21
    std::shared_ptr<AnalysisTap>,              // 22 bass tap
    std::shared_ptr<AnalysisTap>,              // 23 harm or harmonizer-pedal tap
    Owned<MeasurementIo>,                      // 24
    Owned<InsertLayout>,                       // 25
    std::shared_ptr<const DecodedAudio>,       // 26 audition asset
    Owned<SamplerInstrument>,                  // 27
    Owned<SamplerPatchData>,                   // 28
    std::string,                               // 29 a command's track or plug-in id
    Owned<MonitorRouteList>,                   // 30
    Owned<std::vector<std::string>>,           // 31 plug-in instance ids
    Owned<CabinetIr>,                          // 32
    Owned<AmpModel>,                           // 33
    Owned<PluginHostCommand>,                  // 34 unsent plug-in host request
    std::shared_ptr<const NoteDispatchTable>,  // 35
    core::FxParams>;                           // 36 a whole parameter record

inline constexpr std::size_t kRetiredFxParams = 36;
inline constexpr std::size_t kCollectorChannelCapacity = 4096;

using CollectorSender = core::BoundedSender<RetiredObject>;
using CollectorReceiver = core::BoundedReceiver<RetiredObject>;

// The audio side's end of the collector channel and the shared count of
// retirements that found the channel full or without a receiver.
struct CollectorLink {
  CollectorSender sender;
  std::shared_ptr<std::atomic<std::uint64_t>> gc_overflow_count;
};

struct CollectorChannel {
  CollectorLink link;
  CollectorReceiver receiver;
};

// Set-up only: the collector channel (capacity 4096) and a zeroed counter.
[[nodiscard]] CollectorChannel new_collector_channel(
    std::size_t capacity = kCollectorChannelCapacity);

// One non-blocking send. When the channel is full or the collector is gone
// the object is leaked on purpose (never dropped here) and the overflow
// count grows by one. Audio thread; never blocks, allocates or frees.
void retire_to_gc(const CollectorLink& link, RetiredObject object) noexcept;

// As retire_to_gc; without a collector the object is dropped in place
// (acceptable only where the caller has no collector by design).
void retire_or_drop(const CollectorLink* link, RetiredObject object) noexcept;

// Retires a command's text (kind 29); without a collector frees it in place.
void retire_string(const CollectorLink* link, std::string text) noexcept;

// Body of the thread "kv-audio-gc": destroys every object it receives and,
// after each one, logs an ERROR line when `gc_overflow_count` has grown
// since its last report. Returns once every sender is gone and the channel
// is empty. Not real-time.
void audio_gc_thread(CollectorReceiver receiver,
                     std::shared_ptr<std::atomic<std::uint64_t>> gc_overflow_count);

}  // namespace kv::audio
