// The host thread's upkeep of a running CLAP instance: release and restart
// once the audio side has let go, the requests the plug-in raised, its timers.
#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include "core/log/log.hpp"
#include "plugins/clap_extension.hpp"
#include "plugins/clap_instance.hpp"
#include "plugins/timer_due.hpp"

namespace kv::plugins {

using namespace clapabi;

void release_clap(std::shared_ptr<ClapInstance>& instance, bool instrument) {
  if (!instance) return;
  bool done = false;
  for (int attempt = 0; attempt < 2000; ++attempt) {
    // Checked on every attempt: the audio side may judge a late call hung
    // while it lets go.
    if (instance->hung.load(std::memory_order_acquire)) {
      kv::core::logger(kv::core::LogTarget::Audio)
          .warn("{} plugin hung inside process and was never released; its instance and thread are leaked",
                instrument ? "CLAP instrument" : "CLAP");
      (void)new std::shared_ptr<ClapInstance>(std::move(instance));
      return;
    }
    if (instance.use_count() == 1) {
      if (instance->active.load()) {
        const clap_plugin* p = instance->plugin;
        if (instance->processing.exchange(false) && p->stop_processing != nullptr) p->stop_processing(p);
        if (p->deactivate != nullptr) p->deactivate(p);
        instance->active.store(false);
      }
      done = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!done) {
    kv::core::logger(kv::core::LogTarget::Audio)
        .warn(instrument ? "CLAP instrument did not deactivate in time; resources may leak"
                         : "CLAP plugin did not deactivate in time; resources may leak");
  }
  instance.reset();
}

bool restart_clap(LoadedClap& loaded) {
  std::shared_ptr<ClapInstance>& instance = loaded.instance;
  auto& log = kv::core::logger(kv::core::LogTarget::Audio);
  bool sole = false;
  for (int attempt = 0; attempt < 2000; ++attempt) {
    if (instance->hung.load(std::memory_order_acquire)) {
      log.warn("CLAP '{}' asked for a restart but hangs inside process; it is not restarted", loaded.display_name);
      return false;
    }
    if (instance.use_count() == 1) {
      sole = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!sole) {
    log.error("CLAP '{}' could not be restarted: the audio side never let go of it", loaded.display_name);
    return false;
  }
  return reactivate_clap(loaded, "its restart");
}

bool reactivate_clap(LoadedClap& loaded, std::string_view after) {
  ClapInstance& instance = *loaded.instance;
  auto& log = kv::core::logger(kv::core::LogTarget::Audio);
  const clap_plugin* p = instance.plugin;
  // The audio side reads `active` once it holds the instance's access
  // (ClapCallSide::call): whatever is stored here is seen there once the
  // instance is let go; the release stores say so where they are made.
  if (instance.processing.exchange(false, std::memory_order_acq_rel) && p->stop_processing != nullptr) {
    p->stop_processing(p);
  }
  if (instance.active.exchange(false, std::memory_order_acq_rel) && p->deactivate != nullptr) p->deactivate(p);
  if (p->activate == nullptr || !p->activate(p, loaded.sample_rate, 1, kClapMaxFrames)) {
    log.error("CLAP '{}' refused to activate again after {}; it stays silent until reloaded", loaded.display_name,
              after);
    return false;
  }
  if (p->start_processing != nullptr && !p->start_processing(p)) {
    // Active but not processing it must not be called: inactive, its audio
    // side passes it over.
    if (p->deactivate != nullptr) p->deactivate(p);
    log.error("CLAP '{}' refused to start processing after {}; it stays silent until reloaded",
              loaded.display_name, after);
    return false;
  }
  instance.processing.store(p->start_processing != nullptr, std::memory_order_release);
  instance.active.store(true, std::memory_order_release);
  if (instance.latency_ext != nullptr && instance.latency_ext->get != nullptr) {
    loaded.latency->store(instance.latency_ext->get(p));
  }
  return true;
}

std::optional<PluginFeedbackEvent> poll_clap_requests(ClapInstance& instance, std::atomic<std::uint32_t>& latency) {
  const clap_plugin* p = instance.plugin;
  if (instance.shared.callback.exchange(false) && p->on_main_thread != nullptr) p->on_main_thread(p);
  auto read_latency = [&]() -> std::uint32_t {
    return instance.latency_ext->get != nullptr ? instance.latency_ext->get(p) : 0;
  };
  if (instance.main.latency_changed) {
    instance.main.latency_changed = false;
    if (instance.latency_ext != nullptr) {
      const std::uint32_t samples = read_latency();
      latency.store(samples);
      PluginFeedbackEvent e;
      e.kind = PluginFeedbackKind::LatencyChanged;
      e.samples = samples;
      return e;
    }
  }
  if (instance.shared.restart.exchange(false)) {
    // The latency is read again after the reactivation the restart asks for
    // (restart_clap), not here: until then the plug-in still runs the old.
    PluginFeedbackEvent e;
    e.kind = PluginFeedbackKind::RestartRequested;
    return e;
  }
  if (instance.shared.process.exchange(false)) {
    kv::core::logger(kv::core::LogTarget::Audio).debug("CLAP plugin requested process; the host never stopped calling it");
  }
  return std::nullopt;
}

ClapTimerPass run_clap_timers(ClapInstance& instance, double now_ms) {
  if (instance.main.gui_lost) return {};
  std::array<std::uint32_t, 8> due{};
  std::size_t due_count = 0;
  ClapTimerPass pass;
  for (ClapTimer& t : instance.main.timers) {
    if (t.next_due_ms <= now_ms) {
      t.next_due_ms = next_timer_due_ms(t.next_due_ms, t.period_ms, now_ms);
      if (due_count < due.size()) due[due_count++] = t.timer_id;
    }
    pass.smallest_period_ms = pass.has_timers ? std::min(pass.smallest_period_ms, t.period_ms) : t.period_ms;
    pass.has_timers = true;
  }
  if (due_count > 0) {
    if (const auto* ext = plugin_extension<clap_plugin_timer_support>(instance.plugin, CLAP_EXT_TIMER_SUPPORT);
        ext != nullptr && ext->on_timer != nullptr) {
      const PluginGuiCallScope marked(&instance.gui_calls);
      for (std::size_t i = 0; i < due_count; ++i) ext->on_timer(instance.plugin, due[i]);
    }
  }
  return pass;
}

}  // namespace kv::plugins
