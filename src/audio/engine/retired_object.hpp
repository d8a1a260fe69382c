// RetiredObject and the collector link: what the audio thread hands to the
// collector thread "kv-audio-gc" instead of freeing memory itself.
//
// The variant index is the retirement kind (0..35; kinds 4 and 13 are
// unused); index 36 holds an FxParams record and index 37 any other
// owned object (RetiredOwned), so everything the audio thread gives up has a
// way to the collector. Dropping a RetiredObject releases what it holds,
// which is why only the collector may drop one once it left the audio thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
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

// Any Owned<T> with its type forgotten: the deleter chosen where the object
// was made (make_owned) still destroys it, so a payload type needs no
// retirement kind of its own to reach the collector. Move-only.
class RetiredOwned {
 public:
  RetiredOwned() noexcept = default;
  template <class T>
  explicit RetiredOwned(Owned<T>&& owned) noexcept
      : destroy_(reinterpret_cast<void (*)()>(owned.get_deleter().destroy)),
        thunk_(&destroy_as<T>),
        object_(const_cast<void*>(static_cast<const void*>(owned.release()))) {}
  RetiredOwned(RetiredOwned&& other) noexcept
      : destroy_(other.destroy_), thunk_(other.thunk_), object_(std::exchange(other.object_, nullptr)) {}
  RetiredOwned& operator=(RetiredOwned&& other) noexcept {
    if (this != &other) {
      reset();
      destroy_ = other.destroy_;
      thunk_ = other.thunk_;
      object_ = std::exchange(other.object_, nullptr);
    }
    return *this;
  }
  RetiredOwned(const RetiredOwned&) = delete;
  RetiredOwned& operator=(const RetiredOwned&) = delete;
  ~RetiredOwned() { reset(); }

  [[nodiscard]] bool holds_object() const noexcept { return object_ != nullptr; }

 private:
  // The deleter travels as a plain function pointer and is cast back to its
  // own type before the call (a round trip the language allows).
  template <class T>
  static void destroy_as(void* object, void (*destroy)()) noexcept {
    reinterpret_cast<void (*)(T*) noexcept>(destroy)(static_cast<T*>(object));
  }
  void reset() noexcept {
    if (object_ != nullptr) thunk_(std::exchange(object_, nullptr), destroy_);
  }

  void (*destroy_)() = nullptr;
  void (*thunk_)(void*, void (*)()) noexcept = nullptr;
  void* object_ = nullptr;
};

using RetiredObject = std::variant<
    Owned<plugins::PluginInsert>,                       // 0
    Owned<plugins::PluginInstrument>,                   // 1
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
    Owned<QrEngine>,                           // 14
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
    Owned<plugins::PluginHostCommand>,                  // 34 unsent plug-in host request
    std::shared_ptr<const NoteDispatchTable>,  // 35
    Owned<core::FxParams>,                     // 36 a whole parameter record
    RetiredOwned>;                             // 37 any other owned object

inline constexpr std::size_t kRetiredFxParams = 36;
inline constexpr std::size_t kRetiredOwned = 37;
inline constexpr std::size_t kRetiredText = 29;

namespace detail {
template <class T, class Variant>
struct AlternativeCount;
template <class T, class... Ts>
struct AlternativeCount<T, std::variant<Ts...>>
    : std::integral_constant<std::size_t, (std::size_t{std::is_same_v<T, Ts>} + ...)> {};
}  // namespace detail

// True when Owned<T> has a retirement kind of its own (one alternative of
// RetiredObject holds exactly that type).
template <class T>
inline constexpr bool kHasOwnRetiredKind = detail::AlternativeCount<Owned<T>, RetiredObject>::value == 1;

// The retired record for any owned object: under its own kind when it has
// one, else as RetiredOwned (kind 37). Any thread; never allocates.
template <class T>
[[nodiscard]] RetiredObject retired_object_of(Owned<T>&& owned) noexcept {
  if constexpr (kHasOwnRetiredKind<T>) {
    return RetiredObject(std::move(owned));
  } else {
    return RetiredObject(std::in_place_index<kRetiredOwned>, RetiredOwned(std::move(owned)));
  }
}

// True when the text's characters live on the heap (its capacity is beyond
// the inline buffer), so dropping it would free memory. An empty text with
// reserved capacity owns heap memory; a short one held inline does not.
[[nodiscard]] inline bool owns_heap_memory(const std::string& text) noexcept {
  return text.capacity() > std::string().capacity();
}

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
void retire_to_gc_rt(const CollectorLink& link, RetiredObject object) noexcept;

// As retire_to_gc_rt; without a collector the object is dropped in place
// (acceptable only where the caller has no collector by design).
void retire_or_drop_rt(const CollectorLink* link, RetiredObject object) noexcept;

// Any owned object, under its own kind or as kind 37; nothing for a null
// pointer. Without a collector it is dropped in place.
template <class T>
void retire_owned_rt(const CollectorLink* link, Owned<T>&& owned) noexcept {
  if (owned) retire_or_drop_rt(link, retired_object_of(std::move(owned)));
}

// Retires a command's text (kind 29) when it owns heap memory; a text held
// inline is simply dropped (nothing to free). Without a collector a heap
// text is freed in place.
void retire_string_rt(const CollectorLink* link, std::string text) noexcept;

// Body of the thread "kv-audio-gc": destroys every object it receives and,
// after each one, logs an ERROR line when `gc_overflow_count` has grown
// since its last report. Returns once every sender is gone and the channel
// is empty. Not real-time.
void audio_gc_thread(CollectorReceiver receiver,
                     std::shared_ptr<std::atomic<std::uint64_t>> gc_overflow_count);

}  // namespace kv::audio
