/*
 * Loads CLAP plug-in libraries, creates and starts plug-in instances in them, and answers the
 * calls those plug-ins make back to the host. load_clap drives the path: it opens or reuses the
 * module, picks a descriptor, creates the plug-in with a host record that points at its
 * ClapInstance, reads the ports, then activates and starts it. Host callbacks do little more than
 * record timers, descriptors and request flags in that instance. Teardown runs in reverse through
 * destructors: the instance stops and destroys its plug-in, and the last reference to the module
 * then runs deinit and closes the library. Parameter changes take a separate route, clamped and
 * then queued.
 */
#include "plugins/clap_extension.hpp"
#include "plugins/clap_instance.hpp"
#include "plugins/clap_module.hpp"
#include "plugins/plugin_text.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "core/log/log.hpp"
#include "core/util/engine_clock.hpp"
#include "core/util/utf8.hpp"

namespace kv::plugins {

using namespace clapabi;

// One loaded module. The last reference runs the entry's deinit and closes
// the library.
struct ClapModule {
  void* library = nullptr;
  const clap_plugin_entry* entry = nullptr;
  ClapModule() = default;
  // Not copyable, because a second copy would run deinit and dlclose again for the same library.
  ClapModule(const ClapModule&) = delete;
  ClapModule& operator=(const ClapModule&) = delete;
  ~ClapModule();
};

namespace {

// Process-wide: a module is initialised once however many instances use it.
std::mutex& module_mutex() {
  static std::mutex m;
  return m;
}
// Holds weak references, so the table finds a loaded module without keeping it alive. The map is
// allocated once and never deleted, which lets a module released during program exit still reach
// it from its destructor.
std::map<const clap_plugin_entry*, std::weak_ptr<ClapModule>>& module_table() {
  static auto* table = new std::map<const clap_plugin_entry*, std::weak_ptr<ClapModule>>();
  return *table;
}

// Opens the library, then looks the module up by the address of its entry rather than by path, so
// two paths to the same library share one module. Every failure after dlopen closes the handle
// again, and errors come back as text starting with the path.
std::expected<std::shared_ptr<ClapModule>, std::string> open_module(const std::string& path) {
  auto fail = [&](std::string_view why) { return std::unexpected(fmt::format("load '{}': {}", path, why)); };
  // dlopen gets a C string and would stop at the NUL, loading a different path from the one named
  // in the messages.
  if (path.find('\0') != std::string::npos) return fail("the path holds a NUL character");
  // RTLD_LOCAL keeps each plug-in's symbols to itself; RTLD_DEEPBIND is never
  // used (the sanitizers refuse it).
  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* err = dlerror();
    return fail(fmt::format("the library cannot be loaded: {}", err != nullptr ? err : "unknown error"));
  }
  dlerror();
  // The symbol is a data object, so its address is itself the pointer to the entry structure and
  // nothing is called yet.
  void* symbol = dlsym(library, "clap_entry");
  if (symbol == nullptr) {
    dlclose(library);
    return fail("the symbol clap_entry cannot be resolved");
  }
  const auto* entry = static_cast<const clap_plugin_entry*>(symbol);
  // Held from the lookup until the new module is in the table. Otherwise two threads opening the
  // same library could both miss and run its init twice.
  std::lock_guard lock(module_mutex());
  auto& table = module_table();
  if (auto it = table.find(entry); it != table.end()) {
    // An entry can still be in the table after its last module reference has gone; lock() then
    // gives null and the library is initialised again below.
    if (auto cached = it->second.lock()) {
      dlclose(library);  // the cached entry keeps its own reference
      return cached;
    }
  }
  if (entry->clap_version.major == 0) {
    dlclose(library);
    return fail(fmt::format("the entry's CLAP version {}.{}.{} is incompatible", entry->clap_version.major,
                            entry->clap_version.minor, entry->clap_version.revision));
  }
  // On failure the library is closed without deinit, since that call only balances a successful
  // init.
  if (entry->init == nullptr || !entry->init(path.c_str())) {
    dlclose(library);
    return fail("the entry's init failed");
  }
  // Built only after init has succeeded, because the destructor calls deinit for any module that
  // has an entry.
  auto module = std::make_shared<ClapModule>();
  module->library = library;
  module->entry = entry;
  // Replaces an expired reference under the same address if there is one.
  table[entry] = module;
  return module;
}

const clap_plugin_factory* factory_of(const ClapModule& module) {
  if (module.entry->get_factory == nullptr) return nullptr;
  return static_cast<const clap_plugin_factory*>(module.entry->get_factory(CLAP_PLUGIN_FACTORY_ID));
}

// A factory without this function yields null for each index, which callers treat as a descriptor
// to skip.
const clap_plugin_descriptor* descriptor_at(const clap_plugin_factory& factory, std::uint32_t i) {
  return factory.get_plugin_descriptor == nullptr ? nullptr : factory.get_plugin_descriptor(&factory, i);
}

std::uint32_t descriptor_count(const clap_plugin_factory& factory) {
  return factory.get_plugin_count == nullptr ? 0 : factory.get_plugin_count(&factory);
}

// Host callbacks. A callback through a record without our state is the
// plug-in's fault; it gets nothing.
ClapInstance* instance_of(const clap_host* host) {
  if (host == nullptr || host->host_data == nullptr) {
    std::fputs("[CLAP_HOST_ERROR] callback without host data\n", stderr);
    return nullptr;
  }
  return static_cast<ClapInstance*>(host->host_data);
}

// Adds a timer to the instance's list; nothing fires here. At most 8 timers exist per instance,
// and a refusal also sets the caller's id to CLAP_INVALID_ID.
bool host_register_timer(const clap_host* host, std::uint32_t period_ms, clap_id* timer_id) {
  ClapInstance* self = instance_of(host);
  if (self == nullptr) return false;
  auto& main = self->main;
  if (main.timers.size() >= 8) {
    if (timer_id != nullptr) *timer_id = CLAP_INVALID_ID;
    return false;
  }
  const std::uint32_t id = main.next_timer_id++;
  // Periods below 4 ms are raised to 4, so a request for 0 or 1 ms can't make a timer due without
  // pause. A 1 ms timer registered at 1000 is first due at 1004.
  const double period = std::max(static_cast<double>(period_ms), 4.0);
  main.timers.push_back(ClapTimer{period, kv::core::engine_clock_ms() + period, id});
  if (timer_id != nullptr) *timer_id = id;
  return true;
}

bool host_unregister_timer(const clap_host* host, clap_id timer_id) {
  ClapInstance* self = instance_of(host);
  if (self == nullptr) return false;
  // False when no timer had this id, for example on a second unregister.
  return std::erase_if(self->main.timers, [&](const ClapTimer& t) { return t.timer_id == timer_id; }) > 0;
}

void host_latency_changed(const clap_host* host) {
  // Only notes the change; the plug-in is not asked for its new latency from inside its own
  // callback.
  if (ClapInstance* self = instance_of(host)) self->main.latency_changed = true;
}

// The hints are not stored; the lookup still reports a record without host data.
void host_resize_hints_changed(const clap_host* host) { (void)instance_of(host); }
bool host_request_resize(const clap_host* host, std::uint32_t width, std::uint32_t height) {
  ClapInstance* self = instance_of(host);
  if (self == nullptr) return false;
  // Packs the request into one atomic word, so a reader never sees the width of one request with
  // the height of another. Bit 63 marks a pending request, which keeps even 0 x 0 apart from an
  // empty word, and width gives up its top bit for it. 800 x 600 becomes 0x8000032000000258. A
  // newer request overwrites an unread one.
  self->shared.pending_resize.store((std::uint64_t{1} << 63) | (std::uint64_t{width & 0x7FFFFFFFu} << 32) | height);
  return true;
}
bool host_request_show(const clap_host* host) {
  ClapInstance* self = instance_of(host);
  if (self == nullptr) return false;
  self->shared.show.store(true);
  return true;
}
bool host_request_hide(const clap_host* host) {
  ClapInstance* self = instance_of(host);
  if (self == nullptr) return false;
  self->shared.hide.store(true);
  return true;
}
void host_gui_closed(const clap_host* host, bool was_destroyed) {
  ClapInstance* self = instance_of(host);
  if (self == nullptr) return;
  // Stored before closed, so a reader that sees closed set by this call also sees whether the
  // window was destroyed.
  if (was_destroyed) self->shared.closed_destroyed.store(true);
  self->shared.closed.store(true);
}

// Descriptors, at most 32 per instance; registering one again replaces its
// flags.
bool host_register_fd(const clap_host* host, int fd, std::uint32_t flags) {
  ClapInstance* self = instance_of(host);
  if (self == nullptr || fd < 0) return false;
  auto& fds = self->main.fds;
  // Looked up before the limit is checked, so a known descriptor can still change its flags when
  // all 32 places are taken.
  for (ClapFdWatch& w : fds) {
    if (w.fd == fd) {
      w.flags = flags;
      return true;
    }
  }
  if (fds.size() >= 32) return false;
  fds.push_back(ClapFdWatch{fd, flags});
  return true;
}
// Unlike host_register_fd, never adds a descriptor: an unknown one gives false.
bool host_modify_fd(const clap_host* host, int fd, std::uint32_t flags) {
  ClapInstance* self = instance_of(host);
  if (self == nullptr) return false;
  for (ClapFdWatch& w : self->main.fds) {
    if (w.fd == fd) {
      w.flags = flags;
      return true;
    }
  }
  return false;
}
bool host_unregister_fd(const clap_host* host, int fd) {
  ClapInstance* self = instance_of(host);
  if (self == nullptr) return false;
  return std::erase_if(self->main.fds, [&](const ClapFdWatch& w) { return w.fd == fd; }) > 0;
}

// The tables hold no instance state and are shared by all plug-ins; each callback finds its
// instance through the host argument. Their initialisers go by position, so the order must match
// the structures.
constexpr clap_host_posix_fd_support kHostFds{host_register_fd, host_modify_fd, host_unregister_fd};
constexpr clap_host_timer_support kHostTimers{host_register_timer, host_unregister_timer};
constexpr clap_host_latency kHostLatency{host_latency_changed};
constexpr clap_host_gui kHostGui{host_resize_hints_changed, host_request_resize, host_request_show,
                                 host_request_hide, host_gui_closed};

// Compares by text, since the id points into the plug-in's memory. Null tells the plug-in that the
// host lacks the extension, as for "clap.state". The returned tables have static storage and
// outlive any instance.
const void* host_get_extension(const clap_host* host, const char* id) {
  if (instance_of(host) == nullptr || id == nullptr) return nullptr;
  const std::string_view want(id);
  if (want == CLAP_EXT_TIMER_SUPPORT) return &kHostTimers;
  if (want == CLAP_EXT_LATENCY) return &kHostLatency;
  if (want == CLAP_EXT_GUI) return &kHostGui;
  if (want == CLAP_EXT_POSIX_FD_SUPPORT) return &kHostFds;
  return nullptr;
}
// This and the two requests below only set a flag, so they return at once, and repeated requests
// before the flag is read merge into one.
void host_request_restart(const clap_host* host) {
  if (ClapInstance* self = instance_of(host)) self->shared.restart.store(true);
}
void host_request_process(const clap_host* host) {
  if (ClapInstance* self = instance_of(host)) self->shared.process.store(true);
}
void host_request_callback(const clap_host* host) {
  if (ClapInstance* self = instance_of(host)) self->shared.callback.store(true);
}

// The ports of one direction; nothing when the plug-in does not declare
// ports. Fails when the plug-in declares more than we give buffers for.
std::expected<std::vector<ClapPortInfo>, std::string> read_ports(const clap_plugin_audio_ports& ext,
                                                                 const clap_plugin* plugin, bool is_input,
                                                                 const std::string& name) {
  std::vector<ClapPortInfo> ports;
  const std::uint32_t n = ext.count(plugin, is_input);
  for (std::uint32_t i = 0; i < n; ++i) {
    clap_audio_port_info info{};
    // Preset so that a plug-in that reports success without filling the record is skipped like a
    // failed call.
    info.id = CLAP_INVALID_ID;
    if (ext.get == nullptr || !ext.get(plugin, i, is_input, &info) || info.id == CLAP_INVALID_ID) continue;
    // Checked only when another valid port turns up, so exactly kClapMaxPorts are accepted and
    // skipped entries don't count.
    if (ports.size() == kClapMaxPorts) {
      return std::unexpected(fmt::format("'{}' declares more than {} audio {} ports", name, kClapMaxPorts,
                                         is_input ? "input" : "output"));
    }
    if (info.channel_count > kClapMaxPortChannels) {
      return std::unexpected(fmt::format("'{}' declares an audio {} port of {} channels (at most {} are hosted)", name,
                                         is_input ? "input" : "output", info.channel_count, kClapMaxPortChannels));
    }
    // Keeps the plug-in's own index, which differs from the position in this list once a port has
    // been skipped: if port 0 fails, the first element carries index 1. A port of 0 channels is
    // recorded as having 1.
    ports.push_back(ClapPortInfo{fixed_text(info.name, CLAP_NAME_SIZE), i, std::max<std::uint32_t>(1, info.channel_count)});
  }
  return ports;
}

}  // namespace

ClapModule::~ClapModule() {
  {
    std::lock_guard lock(module_mutex());
    auto& table = module_table();
    // By the time this runs, the module's own weak reference has expired. A live one under the
    // same address belongs to a newer module and must stay.
    if (auto it = table.find(entry); it != table.end() && it->second.expired()) table.erase(it);
  }
  // deinit is code inside the library, so it has to run before dlclose unmaps it.
  if (entry != nullptr && entry->deinit != nullptr) entry->deinit();
  if (library != nullptr) dlclose(library);
}

// Undoes only what load_clap reached: a plug-in that failed to activate is just destroyed, and one
// that failed to start is deactivated without stop_processing. The module is a member and is
// released after this body, so the plug-in's code is still loaded during these calls.
ClapInstance::~ClapInstance() {
  if (plugin != nullptr) {
    if (active.load()) {
      if (processing.exchange(false) && plugin->stop_processing != nullptr) plugin->stop_processing(plugin);
      if (plugin->deactivate != nullptr) plugin->deactivate(plugin);
      active.store(false);
    }
    // Set first, because the plug-in may still call the host from inside destroy.
    destroying = true;
    if (plugin->destroy != nullptr) plugin->destroy(plugin);
  }
}

// When the queue is full, takes one entry out and tries again, so the new change gets in at the
// cost of a queued one.
void push_param_change(ParamQueue& queue, PluginParamChange change) noexcept {
  while (!queue.try_push(change)) (void)queue.try_pop();
}

// Takes a null-terminated list, or null for none. Surrounding white space and ASCII case are
// ignored but the whole word must match: " Instrument" counts, "instruments" with 11 letters does
// not.
bool clap_features_include_instrument(const char* const* features) {
  if (features == nullptr) return false;
  for (; *features != nullptr; ++features) {
    std::string word = text_of(*features);
    const auto first = word.find_first_not_of(" \t\r\n\f\v");
    if (first == std::string::npos) continue;
    const auto last = word.find_last_not_of(" \t\r\n\f\v");
    word = word.substr(first, last - first + 1);
    // The length is tested first because std::equal takes its length from the word alone and could
    // otherwise read past the literal or accept a mere prefix.
    if (word.size() == 10 &&
        std::equal(word.begin(), word.end(), "instrument", [](char a, char b) {
          return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
        })) {
      return true;
    }
  }
  return false;
}

// With an id, only an exact match will do, and null means not found. Without one, the first
// descriptor of the wanted kind wins, and failing that the first non-null one, so the result may
// be of the other kind. The descriptor belongs to the library and is valid only while the module
// is loaded.
const clap_plugin_descriptor* choose_clap_descriptor(const clap_plugin_factory& factory, std::string_view plugin_id,
                                                     bool want_instrument) {
  const std::uint32_t n = descriptor_count(factory);
  if (!plugin_id.empty()) {
    for (std::uint32_t i = 0; i < n; ++i) {
      const auto* d = descriptor_at(factory, i);
      if (d != nullptr && d->id != nullptr && std::string_view(d->id) == plugin_id) return d;
    }
    return nullptr;
  }
  const clap_plugin_descriptor* first = nullptr;
  for (std::uint32_t i = 0; i < n; ++i) {
    const auto* d = descriptor_at(factory, i);
    if (d == nullptr) continue;
    if (first == nullptr) first = d;
    if (clap_features_include_instrument(d->features) == want_instrument) return d;
  }
  return first;
}

// Lists the ids that could have been asked for. Descriptors without an id are left out, so a
// library that has only such descriptors is reported as exporting none.
std::string clap_plugin_not_found_error(const clap_plugin_factory& factory, std::string_view plugin_id,
                                        std::string_view path) {
  std::string ids;
  const std::uint32_t n = descriptor_count(factory);
  for (std::uint32_t i = 0; i < n; ++i) {
    const auto* d = descriptor_at(factory, i);
    if (d == nullptr || d->id == nullptr) continue;
    if (!ids.empty()) ids += ", ";
    ids += text_of(d->id);
  }
  if (ids.empty()) return fmt::format("'{}' exports no CLAP plugins", path);
  return fmt::format("plugin id '{}' not found in '{}' (exports: {})", plugin_id, path, ids);
}

// Returns a plug-in that is already active and, where it has start_processing, processing. Any
// early return drops the local references, and the destructors of ClapInstance and ClapModule undo
// the steps taken so far.
std::expected<LoadedClap, std::string> load_clap(const std::string& path, const std::string& plugin_id,
                                                 double sample_rate, bool want_instrument) {
  auto module = open_module(path);
  if (!module) return std::unexpected(module.error());
  const clap_plugin_factory* factory = factory_of(**module);
  if (factory == nullptr) return std::unexpected(std::string("no plugin factory"));
  const clap_plugin_descriptor* desc = choose_clap_descriptor(*factory, plugin_id, want_instrument);
  if (desc == nullptr) return std::unexpected(clap_plugin_not_found_error(*factory, plugin_id, path));

  LoadedClap out;
  out.plugin_id = desc->id != nullptr ? text_of(desc->id) : plugin_id;
  out.display_name = desc->name != nullptr ? text_of(desc->name) : out.plugin_id;
  // Needed even after the choice by kind, since an explicit id or the fallback to the first
  // descriptor can still deliver an instrument.
  if (!want_instrument && clap_features_include_instrument(desc->features)) {
    return std::unexpected(fmt::format(
        "'{}' (CLAP) is an instrument, not an effect — load it in the track's instrument slot", out.display_name));
  }
  if (desc->id == nullptr) return std::unexpected(fmt::format("'{}' exports a plugin with no id", path));

  auto instance = std::make_shared<ClapInstance>();
  // Tied to the instance before the plug-in is created, so the library can't be closed while the
  // plug-in exists.
  instance->module = *module;
  static constexpr char kName[] = "Korvel";
  static constexpr char kUrl[] = "korvel://engine";
  static constexpr char kVersion[] = "0.5.1";
  // The record lives inside the heap-allocated instance and points back at it, so its address
  // holds when the shared pointer is moved into the result. The strings are static because the
  // plug-in may read them at any time.
  instance->host = clap_host{kHostClapVersion, instance.get(), kName, kName, kUrl, kVersion,
                             host_get_extension, host_request_restart, host_request_process, host_request_callback};
  auto instantiate_error = [&](std::string_view kind) {
    return std::unexpected(fmt::format("instantiate '{}': {}", plugin_id, kind));
  };
  factory = factory_of(**module);
  if (factory == nullptr) return instantiate_error("MissingPluginFactory");
  if (factory->create_plugin == nullptr) return instantiate_error("NullFactoryCreatePluginFunction");
  const clap_plugin* plugin = factory->create_plugin(factory, &instance->host, desc->id);
  if (plugin == nullptr) return instantiate_error("PluginNotFound");
  instance->plugin = plugin;  // from here on the handle destroys it on failure
  if (plugin->init == nullptr || !plugin->init(plugin)) return instantiate_error("InstantiationFailed");

  // Extensions are asked for only after init has succeeded, as CLAP does not allow get_extension
  // before it.
  instance->latency_ext = plugin_extension<clap_plugin_latency>(plugin, CLAP_EXT_LATENCY);

  // Ports as the plug-in declares them, for effects and instruments alike.
  if (const auto* ports = plugin_extension<clap_plugin_audio_ports>(plugin, CLAP_EXT_AUDIO_PORTS);
      ports != nullptr && ports->count != nullptr) {
    auto inputs = read_ports(*ports, plugin, true, out.display_name);
    if (!inputs) return std::unexpected(inputs.error());
    auto outputs = read_ports(*ports, plugin, false, out.display_name);
    if (!outputs) return std::unexpected(outputs.error());
    out.inputs = std::move(*inputs);
    out.outputs = std::move(*outputs);
    out.ports_declared = true;
  } else {
    // Without a usable ports extension, one unnamed stereo input and one stereo output at index 0
    // are assumed.
    out.inputs = {ClapPortInfo{"", 0, 2}};
    out.outputs = {ClapPortInfo{"", 0, 2}};
  }

  auto activate_error = [&](std::string_view kind) {
    return std::unexpected(fmt::format("activate '{}': {}", plugin_id, kind));
  };
  if (plugin->activate == nullptr) return activate_error("NullActivateFunction");
  // Set before the call, so a host callback made from inside activate already finds the instance
  // active. A failed activation clears it again, which keeps the destructor from calling
  // deactivate.
  if (instance->active.exchange(true)) return activate_error("AlreadyActivatedPlugin");
  // Promises the plug-in blocks of 1 to kClapMaxFrames frames, a range that later process calls
  // must keep to.
  if (!plugin->activate(plugin, sample_rate, 1, kClapMaxFrames)) {
    instance->active.store(false);
    return activate_error("ActivationFailed");
  }
  if (plugin->start_processing != nullptr) {
    if (!plugin->start_processing(plugin)) {
      return std::unexpected(
          fmt::format("start_processing '{}': Failed to start plugin processing", plugin_id));
    }
    // Stays false when the plug-in has no start_processing, and the destructor then skips
    // stop_processing too.
    instance->processing.store(true);
  }
  // Read after activation, because the latency may depend on the sample rate given there. It stays
  // 0 when the plug-in has no latency extension.
  std::uint32_t latency = 0;
  if (instance->latency_ext != nullptr && instance->latency_ext->get != nullptr) {
    latency = instance->latency_ext->get(plugin);
  }
  out.latency = std::make_shared<std::atomic<std::uint32_t>>(latency);
  out.params = std::make_shared<ParamQueue>(kClapParamQueueCapacity);
  out.feedback = std::make_shared<FeedbackRing>(kClapFeedbackCapacity);
  out.sample_rate = sample_rate;
  out.path = path;
  out.instance = std::move(instance);
  return out;
}

// Asks the plug-in afresh on each call, so the values are current but the cost grows with the
// number of parameters. Entries that can't be read are skipped, so a position in the result need
// not be the plug-in's index.
std::vector<ClapParamInfo> list_clap_params(ClapInstance& instance) {
  std::vector<ClapParamInfo> list;
  const auto* params = plugin_extension<clap_plugin_params>(instance.plugin, CLAP_EXT_PARAMS);
  if (params == nullptr || params->count == nullptr) return list;
  const std::uint32_t n = params->count(instance.plugin);
  for (std::uint32_t i = 0; i < n; ++i) {
    clap_param_info info{};
    if (params->get_info == nullptr || !params->get_info(instance.plugin, i, &info) || info.id == CLAP_INVALID_ID) {
      continue;
    }
    double value = info.default_value;
    // The default is assigned again on failure, as a failing get_value may already have written to
    // value.
    if (params->get_value == nullptr || !params->get_value(instance.plugin, info.id, &value)) value = info.default_value;
    list.push_back(ClapParamInfo{fixed_text(info.name, CLAP_NAME_SIZE), value, info.min_value, info.max_value,
                                 info.default_value, info.id});
  }
  return list;
}

// Queues a change and does not call the plug-in to set it. NaN, infinities and the invalid id are
// dropped silently. A value of 1.5 for a range of 0 to 1 is queued as 1, while an id missing from
// the list is queued with its value unchanged.
void set_clap_param(ClapInstance& instance, ParamQueue& queue, std::uint32_t param_id, double value) {
  if (!std::isfinite(value) || param_id == CLAP_INVALID_ID) return;
  for (const ClapParamInfo& p : list_clap_params(instance)) {
    // std::clamp is undefined when the lower bound exceeds the upper one, so a reversed or NaN
    // range leaves the value as it is.
    if (p.id == param_id && p.min <= p.max) {
      value = std::clamp(value, p.min, p.max);
      break;
    }
  }
  push_param_change(queue, PluginParamChange{param_id, value});
}

}  // namespace kv::plugins

namespace kv::plugins {

// Gives other code the same shared modules that load_clap uses, so a library opened both ways is
// still initialised once.
std::expected<std::shared_ptr<ClapModule>, std::string> open_clap_module(const std::string& path) {
  return open_module(path);
}

// The factory belongs to the library, so the caller must hold its module reference for as long as
// it uses the pointer. Null when the entry offers no plug-in factory.
const clapabi::clap_plugin_factory* clap_module_factory(const ClapModule& module) { return factory_of(module); }

}  // namespace kv::plugins
