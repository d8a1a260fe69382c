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

// One instance the park waits for: its access word, its hang mark and its
// own deadline, and how its wait ended.
struct ParkWait {
  enum class Outcome : std::uint8_t { Waiting, Parked, Hung, Late };
  std::atomic<std::uint8_t>* access = nullptr;
  const std::atomic<bool>* hung = nullptr;
  Clock::time_point until{};
  Outcome outcome = Outcome::Waiting;
};

template <class Instance>
ParkWait park_wait(Instance& inst) {
  return ParkWait{&inst.access, &inst.hung, Clock::now() + kPluginParkLimit};
}

// Takes every listed instance from its audio side, side by side: each one
// at once when no call of its is out, else as soon as its call came back,
// up to its own deadline. One that never lets go costs the others nothing.
// A hung one is left at once.
void park_all(std::vector<ParkWait>& waits) {
  for (;;) {
    bool waiting = false;
    const Clock::time_point now = Clock::now();
    for (ParkWait& w : waits) {
      if (w.outcome != ParkWait::Outcome::Waiting) continue;
      if (w.hung->load(std::memory_order_acquire)) {
        w.outcome = ParkWait::Outcome::Hung;
        continue;
      }
      std::uint8_t free = kPluginFree;
      if (w.access->compare_exchange_strong(free, kPluginParked, std::memory_order_acq_rel)) {
        w.outcome = ParkWait::Outcome::Parked;
        continue;
      }
      if (now >= w.until) {
        w.outcome = ParkWait::Outcome::Late;
        continue;
      }
      waiting = true;
    }
    if (!waiting) return;
    std::this_thread::sleep_for(kParkPoll);
  }
}

const char* why_left_out(const ParkWait& w) {
  return w.outcome == ParkWait::Outcome::Hung ? "hangs inside process" : "did not come back from its call in time";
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
  struct Vst3Listed {
    LoadedVst3* loaded;
    const std::string* track;
  };
  struct ClapListed {
    LoadedClap* loaded;
    const std::string* track;
    const std::string* instance_id;  // null for an instrument
  };
  // Every instance to reset, and beside each its wait (VST3 first, then
  // CLAP, at the same index order).
  std::vector<Vst3Listed> vst3;
  std::vector<ClapListed> clap;
  std::vector<ParkWait> waits;
  const auto list_vst3 = [&](LoadedVst3& loaded, const std::string& track) {
    if (!loaded.instance->running) return;
    vst3.push_back({&loaded, &track});
    waits.push_back(park_wait(*loaded.instance));
  };
  const auto list_clap = [&](LoadedClap& loaded, const std::string& track, const std::string* instance_id) {
    // One that refused to come back from a restart is not called anyway.
    if (!loaded.instance->active.load(std::memory_order_acquire)) return;
    clap.push_back({&loaded, &track, instance_id});
    waits.push_back(park_wait(*loaded.instance));
  };
  // Every instance is parked before any is reset: an instrument parked adds
  // nothing, so the effects reset meet no more of its tail.
  for (auto& [track, loaded] : r.vst3_instruments) list_vst3(loaded, track);
  for (auto& [key, loaded] : r.vst3_inserts) list_vst3(loaded, key.first);
  for (auto& [track, loaded] : r.clap_instruments) list_clap(loaded, track, nullptr);
  for (auto& [key, loaded] : r.clap_inserts) list_clap(loaded, key.first, &key.second);
  park_all(waits);

  std::uint32_t reset = 0;
  std::uint32_t left_out = 0;
  std::vector<std::atomic<std::uint8_t>*> parked;
  for (std::size_t i = 0; i < vst3.size(); ++i) {
    const ParkWait& w = waits[i];
    if (w.outcome != ParkWait::Outcome::Parked) {
      ++left_out;
      log().warn("VST3 '{}' on '{}' {}: it starts the render as it is", vst3[i].loaded->name, *vst3[i].track,
                 why_left_out(w));
      continue;
    }
    cycle_processing(*vst3[i].loaded->instance);
    parked.push_back(w.access);
    ++reset;
  }
  std::uint32_t clap_reset = 0;
  for (std::size_t i = 0; i < clap.size(); ++i) {
    const ParkWait& w = waits[vst3.size() + i];
    LoadedClap& loaded = *clap[i].loaded;
    if (w.outcome != ParkWait::Outcome::Parked) {
      ++left_out;
      log().warn("CLAP '{}' on '{}' {}: it starts the render as it is", loaded.display_name, *clap[i].track,
                 why_left_out(w));
      continue;
    }
    parked.push_back(w.access);
    const std::uint32_t latency = loaded.latency->load();
    if (!reactivate_clap(loaded, "the reset before a render")) {
      ++left_out;
      continue;
    }
    ++clap_reset;
    if (loaded.latency->load() != latency) {
      report_plugin_latency_changed(out, *clap[i].track, clap[i].instance_id, loaded.latency->load(), "CLAP");
    }
  }
  // reset() as well, at each one's first call after the reactivation, for
  // a plug-in that clears there and not on activation.
  const std::uint64_t epoch = raise_plugin_reset_epoch();
  if (clap_reset > 0 && !await_plugin_reset_epoch(epoch, kPluginEpochLimit)) {
    log().warn("no audio block ran within {} ms of the reset: the CLAP plug-ins reset at their next call",
               kPluginEpochLimit.count());
  }
  reset += clap_reset;
  // All let go together: a parked effect meets nothing but silence when it
  // plays again. A CLAP instance that refused to come back is let go
  // inactive, and its audio side, reading that once it holds the access,
  // passes it over.
  for (std::atomic<std::uint8_t>* access : parked) leave_processing_rt(*access);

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
