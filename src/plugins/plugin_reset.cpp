#include "plugins/plugin_reset.hpp"

#include <string>
#include <thread>
#include <vector>

#include "core/log/log.hpp"
#include "plugins/plugin_access.hpp"
#include "plugins/plugin_host_commands.hpp"

namespace kv::plugins {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::microseconds kParkPoll{200};
constexpr std::chrono::milliseconds kEpochPoll{1};

// The epoch the host thread raised, the one the audio thread put in force
// for its running block, and the device blocks begun so far.
std::atomic<std::uint64_t> g_raised_epoch{0};
std::atomic<std::uint64_t> g_block_epoch{0};
std::atomic<std::uint64_t> g_blocks{0};
std::atomic<std::uint64_t> g_audio_sides{0};

spdlog::logger& log() { return kv::core::logger(kv::core::LogTarget::Audio); }

// Takes the plug-in from the audio side: at once when no call is out,
// else as soon as the call came back. False for a hung instance, or one
// still inside a call at `until`.
template <class Instance>
bool park(Instance& inst, Clock::time_point until) {
  for (;;) {
    if (inst.hung.load(std::memory_order_acquire)) return false;
    std::uint8_t free = kPluginFree;
    if (inst.access.compare_exchange_strong(free, kPluginParked, std::memory_order_acq_rel)) return true;
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(kParkPoll);
  }
}

// Processing off, inactive, active, processing on: a plug-in empties its
// voices, delay lines and filters on activation and keeps its parameters.
void cycle_processing(Vst3Instance& inst) {
  (void)inst.processor->setProcessing(0);
  (void)inst.component->setActive(0);
  (void)inst.component->setActive(1);
  (void)inst.processor->setProcessing(1);
}

}  // namespace

void reset_hosted_plugins(PluginHostRegistries& r, PluginHostOutputs& out, PluginResetTicket& ticket) {
  std::uint32_t reset = 0;
  std::uint32_t left_out = 0;
  std::vector<Vst3Instance*> parked;
  std::vector<ClapInstance*> parked_clap;
  const Clock::time_point park_until = Clock::now() + kPluginParkLimit;
  const auto take_vst3 = [&](LoadedVst3& loaded, const std::string& track) {
    Vst3Instance& inst = *loaded.instance;
    if (!inst.running) return;
    if (!park(inst, park_until)) {
      ++left_out;
      log().warn("VST3 '{}' on '{}' {}: it starts the render as it is", loaded.name, track,
                 inst.hung.load() ? "hangs inside process" : "did not come back from its call in time");
      return;
    }
    cycle_processing(inst);
    parked.push_back(&inst);
    ++reset;
  };
  // Instruments first: a parked instrument adds nothing, so the effects
  // parked after it meet no more of its tail.
  for (auto& [track, loaded] : r.vst3_instruments) take_vst3(loaded, track);
  for (auto& [key, loaded] : r.vst3_inserts) take_vst3(loaded, key.first);

  std::uint32_t clap = 0;
  const auto take_clap = [&](LoadedClap& loaded, const std::string& track, const std::string* instance_id) {
    ClapInstance& inst = *loaded.instance;
    // One that refused to come back from a restart is not called anyway.
    if (!inst.active.load(std::memory_order_acquire)) return;
    if (!park(inst, park_until)) {
      ++left_out;
      log().warn("CLAP '{}' on '{}' {}: it starts the render as it is", loaded.display_name, track,
                 inst.hung.load() ? "hangs inside process" : "did not come back from its call in time");
      return;
    }
    parked_clap.push_back(&inst);
    const std::uint32_t latency = loaded.latency->load();
    if (!reactivate_clap(loaded, "the reset before a render")) {
      ++left_out;
      return;
    }
    ++clap;
    if (loaded.latency->load() != latency) {
      report_plugin_latency_changed(out, track, instance_id, loaded.latency->load(), "CLAP");
    }
  };
  for (auto& [track, loaded] : r.clap_instruments) take_clap(loaded, track, nullptr);
  for (auto& [key, loaded] : r.clap_inserts) take_clap(loaded, key.first, &key.second);
  // reset() as well, at each one's first call after the reactivation, for
  // a plug-in that clears there and not on activation.
  const std::uint64_t epoch = raise_plugin_reset_epoch();
  if (clap > 0 && !await_plugin_reset_epoch(epoch, kPluginEpochLimit)) {
    log().warn("no audio block ran within {} ms of the reset: the CLAP plug-ins reset at their next call",
               kPluginEpochLimit.count());
  }
  reset += clap;
  for (Vst3Instance* inst : parked) leave_processing_rt(inst->access);
  for (ClapInstance* inst : parked_clap) leave_processing_rt(inst->access);

  ticket.reset.store(reset, std::memory_order_relaxed);
  ticket.left_out.store(left_out, std::memory_order_relaxed);
  ticket.done.store(true, std::memory_order_release);
}

std::uint64_t raise_plugin_reset_epoch() noexcept {
  return g_raised_epoch.fetch_add(1, std::memory_order_acq_rel) + 1;
}

void begin_plugin_block_rt() noexcept {
  // Counted before the epoch is put in force: whoever sees the epoch sees
  // this block counted, and waits for the next one to begin.
  g_blocks.fetch_add(1, std::memory_order_acq_rel);
  g_block_epoch.store(g_raised_epoch.load(std::memory_order_acquire), std::memory_order_release);
}

std::uint64_t plugin_reset_epoch_rt() noexcept { return g_block_epoch.load(std::memory_order_acquire); }

bool await_plugin_reset_epoch(std::uint64_t epoch, std::chrono::milliseconds limit) {
  const Clock::time_point until = Clock::now() + limit;
  // The block that put the epoch in force has run whole once a block
  // begins after the one seen in force.
  while (g_block_epoch.load(std::memory_order_acquire) < epoch) {
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(kEpochPoll);
  }
  const std::uint64_t seen = g_blocks.load(std::memory_order_acquire);
  while (g_blocks.load(std::memory_order_acquire) <= seen) {
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(kEpochPoll);
  }
  return true;
}

void note_plugin_audio_side_made() noexcept { g_audio_sides.fetch_add(1, std::memory_order_relaxed); }
void note_plugin_audio_side_gone() noexcept { g_audio_sides.fetch_sub(1, std::memory_order_relaxed); }
std::uint64_t plugin_audio_sides() noexcept { return g_audio_sides.load(std::memory_order_relaxed); }

}  // namespace kv::plugins
