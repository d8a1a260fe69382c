// What every VST3 instance shares: the module file of a bundle, modules
// loaded once per process and kept, the factory's class choice, and the
// objects this host implements and hands to plug-ins (host context, memory
// stream, component handler, per-block parameter changes and event list,
// messages and attribute lists).
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plugins/clap_instance.hpp"
#include "plugins/vst3_abi.hpp"

namespace kv::plugins {

inline constexpr std::size_t kVst3ParamQueueCapacity = 512;
inline constexpr std::size_t kVst3FeedbackCapacity = 256;
inline constexpr std::size_t kVst3MaxParamsPerBlock = 128;
// The worst block: 128 all-notes-off, 15 × 128 held-note offs, 256 events.
inline constexpr std::size_t kVst3EventCapacity = 2304;
// Memory a plug-in can make us take through a stream or an attribute.
inline constexpr std::int64_t kVst3StreamLimit = std::int64_t{1} << 30;
inline constexpr std::size_t kVst3AttributeLimit = std::size_t{64} << 20;

// The module file of a path: a file is used as it is; a bundle folder
// resolves to Contents/<arch>-linux/<stem>.so. Nothing when neither exists.
[[nodiscard]] std::optional<std::string> resolve_vst3_binary(const std::string& path);

// The loaded module behind a file path; loaded and entered (ModuleEntry)
// once per process, never unloaded. Any thread; serialised.
struct Vst3Module {
  void* handle = nullptr;
  std::string path;
};
[[nodiscard]] std::expected<const Vst3Module*, std::string> load_vst3_module(const std::string& module_path);
// How many modules have been entered, for tests of the once-only rule.
[[nodiscard]] std::size_t vst3_modules_entered();

// The module's factory (one reference for the caller), or the error text.
[[nodiscard]] std::expected<vst3abi::IPluginFactory*, std::string> vst3_plugin_factory(const Vst3Module& module,
                                                                                       const std::string& path);

struct Vst3ClassChoice {
  std::string name;
  vst3abi::TUIDArray cid{};
  bool is_instrument = false;
};
[[nodiscard]] std::optional<Vst3ClassChoice> choose_vst3_class(vst3abi::IPluginFactory& factory,
                                                               std::string_view plugin_id, bool want_instrument);

// UTF-16 units up to the first NUL or 128 units, invalid sequences replaced.
[[nodiscard]] std::string string128_to_string(const char16_t* units);

// A new reference to this thread's host context.
[[nodiscard]] vst3abi::IHostApplication* vst3_host_context();

// A memory stream (one reference for the caller).
struct Vst3Stream;
[[nodiscard]] Vst3Stream* make_vst3_stream(std::vector<std::uint8_t> bytes = {});
[[nodiscard]] vst3abi::IBStream* vst3_stream_interface(Vst3Stream* stream) noexcept;
[[nodiscard]] const std::vector<std::uint8_t>& vst3_stream_bytes(const Vst3Stream* stream) noexcept;

// The component handler: edits go to the parameter-change queue and the
// feedback ring; never blocks.
[[nodiscard]] vst3abi::IComponentHandler* make_vst3_component_handler(std::shared_ptr<ParamQueue> params,
                                                                      std::shared_ptr<FeedbackRing> feedback);

// A new empty attribute list or message, as the host context creates them.
[[nodiscard]] vst3abi::IAttributeList* make_vst3_attribute_list();
[[nodiscard]] vst3abi::IMessage* make_vst3_message();

// The event list handed to `process`: a fixed room of 2304 events that never
// grows; pushes beyond it are counted as dropped. Audio thread.
class Vst3EventList final : public vst3abi::IEventList {
 public:
  Vst3EventList();
  vst3abi::tresult queryInterface(const vst3abi::TUID iid, void** obj) override;
  std::uint32_t addRef() override { return 1; }
  std::uint32_t release() override { return 1; }
  std::int32_t getEventCount() override { return static_cast<std::int32_t>(count_); }
  vst3abi::tresult getEvent(std::int32_t index, vst3abi::Event& e) override;
  vst3abi::tresult addEvent(vst3abi::Event& e) override;

  void clear() noexcept { count_ = 0; }
  // Keeps the events a withdrawn call never delivered for the next block,
  // at its first frame (their own frames belonged to the block they missed).
  void carry_to_block_start() noexcept {
    for (std::size_t i = 0; i < count_; ++i) events_[i].sampleOffset = 0;
  }
  void push(const vst3abi::Event& e) noexcept;
  [[nodiscard]] std::uint64_t dropped() const noexcept { return dropped_; }
  [[nodiscard]] std::size_t count() const noexcept { return count_; }

 private:
  std::vector<vst3abi::Event> events_;
  std::size_t count_ = 0;
  std::uint64_t dropped_ = 0;
};

// The per-block parameter changes: 128 single-point queues and an id index,
// refilled from the instance's queue at each block. Audio thread.
class Vst3ParamChanges;
class Vst3ParamQueue final : public vst3abi::IParamValueQueue {
 public:
  vst3abi::tresult queryInterface(const vst3abi::TUID iid, void** obj) override;
  std::uint32_t addRef() override { return 1; }
  std::uint32_t release() override { return 1; }
  vst3abi::ParamID getParameterId() override { return id; }
  std::int32_t getPointCount() override { return points; }
  vst3abi::tresult getPoint(std::int32_t index, std::int32_t& offset, vst3abi::ParamValue& v) override;
  vst3abi::tresult addPoint(std::int32_t offset, vst3abi::ParamValue v, std::int32_t& index) override;
  vst3abi::ParamID id = 0;
  double value = 0.0;
  std::int32_t points = 0;
};

class Vst3ParamChanges final : public vst3abi::IParameterChanges {
 public:
  Vst3ParamChanges();
  vst3abi::tresult queryInterface(const vst3abi::TUID iid, void** obj) override;
  std::uint32_t addRef() override { return 1; }
  std::uint32_t release() override { return 1; }
  std::int32_t getParameterCount() override { return static_cast<std::int32_t>(used_); }
  vst3abi::IParamValueQueue* getParameterData(std::int32_t index) override;
  vst3abi::IParamValueQueue* addParameterData(const vst3abi::ParamID& id, std::int32_t& index) override;

  // Takes every waiting change: one point per id (the last value wins), the
  // first 128 ids of the block. Null when nothing is pending. Audio thread.
  // `carry`: the last block's changes were never delivered (its call was
  // withdrawn unmade) and stay, newer values of a parameter replacing them.
  vst3abi::IParameterChanges* fill_rt(ParamQueue& queue, bool carry = false) noexcept;

 private:
  std::array<Vst3ParamQueue, kVst3MaxParamsPerBlock> queues_{};
  // Open addressing over 256 slots of queue position + 1 (0 = empty).
  std::array<std::uint8_t, 256> index_{};
  std::size_t used_ = 0;
};

}  // namespace kv::plugins
