/*
 * Finds an MTS master library at run time and sends it note tunings as frequencies. The public
 * `MtsMaster` methods take the mutex, and those that need the library load it on first use, so no
 * separate set-up call comes first. Tunings may be set without registering beforehand, since
 * `set_tunings` registers when the flag is clear.
 */
#include "plugins/mts_master.hpp"

#include <dlfcn.h>

#include <cmath>

namespace kv::plugins {
namespace {

template <class Fn>
bool resolve(void* module, const char* name, Fn& out) {
    void* symbol = dlsym(module, name);
    out = reinterpret_cast<Fn>(symbol);
    return symbol != nullptr;
}

}  // namespace

std::optional<MtsMasterApi> load_mts_master_library() {
    for (const char* name : kMtsLibraryNames) {
        // A name that does not open passes to the next one; the first that opens settles the
        // result.
        void* module = dlopen(name, RTLD_NOW | RTLD_LOCAL);
        if (module == nullptr) continue;
        MtsMasterApi api;
        api.module = module;
        const bool complete = resolve(module, "MTS_RegisterMaster", api.register_master) &&
                              resolve(module, "MTS_DeregisterMaster", api.deregister_master) &&
                              resolve(module, "MTS_HasIPC", api.has_ipc) &&
                              resolve(module, "MTS_GetNumClients", api.get_num_clients) &&
                              resolve(module, "MTS_SetNoteTunings", api.set_note_tunings) &&
                              resolve(module, "MTS_SetScaleName", api.set_scale_name);
        // The module stays open on success, because the returned function pointers lead into it.
        if (complete) return api;
        dlclose(module);
        return std::nullopt;
    }
    return std::nullopt;
}

// Each entry is an offset in cents from equal temperament with note 69 at 440 Hz: note 81 at 0
// cents gives 880 Hz, and so does note 69 at 1200.
std::array<double, 128> mts_frequencies(const std::array<double, 128>& cents) {
    std::array<double, 128> hz{};
    for (int n = 0; n < 128; ++n) {
        hz[static_cast<std::size_t>(n)] = 440.0 * std::pow(2.0, (n - 69) / 12.0) *
                                          std::pow(2.0, cents[static_cast<std::size_t>(n)] / 1200.0);
    }
    return hz;
}

void MtsMaster::load_once() {
    if (load_attempted_) return;
    // Set before loading, so a failed load is not tried again. The caller holds the mutex.
    load_attempted_ = true;
    api_ = loader_();
}

void MtsMaster::register_master() {
    std::lock_guard lock(mutex_);
    if (registered_) return;
    load_once();
    if (!api_) {
        registered_ = false;
        return;
    }
    api_->register_master();
    registered_ = api_->has_ipc();
}

void MtsMaster::deregister_master() {
    std::lock_guard lock(mutex_);
    if (!registered_) return;
    registered_ = false;
    if (api_) api_->deregister_master();
}

void MtsMaster::set_tunings(const std::array<double, 128>& cents, const std::optional<std::string>& scale_name) {
    std::lock_guard lock(mutex_);
    load_once();
    if (!api_) return;
    if (!registered_) {
        api_->register_master();
        registered_ = true;
    }
    const std::array<double, 128> hz = mts_frequencies(cents);
    api_->set_note_tunings(hz.data());
    // A name with an embedded NUL would be cut short as a C string, so it is not sent; the tunings
    // still are.
    if (scale_name && scale_name->find('\0') == std::string::npos) api_->set_scale_name(scale_name->c_str());
}

MtsStatus MtsMaster::status() {
    std::lock_guard lock(mutex_);
    load_once();
    MtsStatus s;
    s.available = api_ && api_->has_ipc();
    s.registered = registered_;
    s.num_clients = registered_ && api_ ? api_->get_num_clients() : 0;
    return s;
}

MtsMaster& process_mts_master() {
    // Never deleted, so code running during process exit can still use it.
    static auto* master = new MtsMaster();
    return *master;
}

}  // namespace kv::plugins
