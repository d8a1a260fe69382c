/*
 * Carries out requests to load, unload, query, change and reset hosted plug-ins, and turns what
 * the plug-ins report back into events. A load puts the instance in a registry keyed by track,
 * plus the instance id for inserts, records its details in a parallel info map, and then hands an
 * audio-side object to the install callbacks. A removal runs the other way: an empty audio side is
 * installed first, and the instance is released afterwards. The drain functions empty each
 * plug-in's feedback, restart those that ask for it, and report through the same outputs. Small
 * marker files beside the quarantine file name the plug-in that is loading or rendering, and have
 * to be cleared at the right moment.
 */
#include "plugins/plugin_host_commands.hpp"

#include <cmath>
#include <filesystem>
#include <fstream>
#include <span>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/log/log.hpp"
#include "core/util/base64.hpp"
#include "core/util/json_writer.hpp"
#include "plugins/clap_process.hpp"
#include "plugins/plugin_crash_signal.hpp"
#include "plugins/plugin_reset.hpp"
#include "plugins/quarantine.hpp"

namespace kv::plugins {

namespace {

using Json = nlohmann::json;

// Swaps the file name of the quarantine path, so the markers sit in the same directory as the
// quarantine file.
std::filesystem::path marker_path(const char* name) { return quarantine_file_path().replace_filename(name); }

// The loading crash marker: present exactly while a load runs, so a load
// that takes the process down names its plug-in to the next start.
void write_load_marker(const std::string& path, const char* format) {
  // Truncation replaces any earlier marker. The stream is closed when the function returns, so the
  // text has left its buffer before the caller starts the load.
  std::ofstream out(marker_path("plugin-loading.json"), std::ios::binary | std::ios::trunc);
  out << plugin_crash_marker_text(path, format);
}
void clear_load_marker_file() {
  // The error_code overload keeps a failed removal from throwing. A file that is already gone is
  // no error, which matters because a successful load clears the marker twice.
  std::error_code ec;
  std::filesystem::remove(marker_path("plugin-loading.json"), ec);
}

Json params_json(const std::vector<ClapParamInfo>& params) {
  // Starting from an explicit array makes an empty list come out as [] and not as null.
  Json list = Json::array();
  for (const ClapParamInfo& p : params) {
    list.push_back(Json{{"id", p.id}, {"name", p.name}, {"value", p.value}, {"min", p.min}, {"max", p.max},
                        {"default", p.default_value}});
  }
  return list;
}

// Used for CLAP outputs; vst3_ports_json must keep the same three keys, because both fill
// "output_buses".
Json ports_json(const std::vector<ClapPortInfo>& ports) {
  Json list = Json::array();
  for (const ClapPortInfo& p : ports) {
    list.push_back(Json{{"index", p.index}, {"name", p.name}, {"channels", p.channel_count}});
  }
  return list;
}

// The outputs are optional callbacks. With no send_event set, the event is dropped and the command
// still takes effect.
void send(PluginHostOutputs& out, const Json& event) {
  if (out.send_event) out.send_event(kv::core::write_json(event));
}

// The instances a command may name, in lookup order: CLAP insert, VST3
// insert, CLAP instrument, VST3 instrument.
struct Found {
  // These point into the registries and own nothing, so they must not be used after the entry they
  // point to is erased.
  LoadedClap* clap_insert = nullptr;
  LoadedVst3* vst3_insert = nullptr;
  LoadedClap* clap_instrument = nullptr;
  LoadedVst3* vst3_instrument = nullptr;
};
// Inserts are looked up by track and instance id, instruments by track alone. With an instrument
// on "t1", a command for "t1" and an id that matches no insert therefore finds that instrument.
// Several pointers can be set at once, and the callers decide which one answers.
Found find_instances(PluginHostRegistries& r, const std::string& track, const std::string& instance_id) {
  Found f;
  if (auto it = r.clap_inserts.find({track, instance_id}); it != r.clap_inserts.end()) f.clap_insert = &it->second;
  if (auto it = r.vst3_inserts.find({track, instance_id}); it != r.vst3_inserts.end()) f.vst3_insert = &it->second;
  if (auto it = r.clap_instruments.find(track); it != r.clap_instruments.end()) f.clap_instrument = &it->second;
  if (auto it = r.vst3_instruments.find(track); it != r.vst3_instruments.end()) f.vst3_instrument = &it->second;
  return f;
}

// Clears the slot in both formats, since the caller need not know which one holds it. insert_info
// is left untouched: the callers erase, overwrite or clear it themselves. If nothing is loaded
// under the key, the empty install is all that happens.
void remove_insert(PluginHostRegistries& r, const std::string& track, const std::string& id,
                   PluginHostOutputs& out) {
  // The empty audio side goes out before the release, so that the audio thread is told to let go
  // of the instance before it is torn down.
  if (out.install_insert) out.install_insert(InsertInstall{track, id, core::Owned<PluginInsert>{}});
  if (auto it = r.clap_inserts.find({track, id}); it != r.clap_inserts.end()) {
    // The entry is moved to a local because erase destroys the map's copy. The local keeps the
    // instance and its companions alive until the release has returned.
    LoadedClap held = std::move(it->second);
    r.clap_inserts.erase(it);
    release_clap(held.instance, false);
  }
  if (auto it = r.vst3_inserts.find({track, id}); it != r.vst3_inserts.end()) {
    LoadedVst3 held = std::move(it->second);
    r.vst3_inserts.erase(it);
    release_vst3(held.instance, false);
  }
}

// Same order as remove_insert, with the track as the whole key. The flag given to the release
// calls is true here, matching the one the instrument loads pass. instrument_info is left to the
// callers.
void remove_instrument(PluginHostRegistries& r, const std::string& track, PluginHostOutputs& out) {
  if (out.install_instrument) out.install_instrument(InstrumentInstall{track, core::Owned<PluginInstrument>{}});
  if (auto it = r.clap_instruments.find(track); it != r.clap_instruments.end()) {
    LoadedClap held = std::move(it->second);
    r.clap_instruments.erase(it);
    release_clap(held.instance, true);
  }
  if (auto it = r.vst3_instruments.find(track); it != r.vst3_instruments.end()) {
    LoadedVst3 held = std::move(it->second);
    r.vst3_instruments.erase(it);
    release_vst3(held.instance, true);
  }
}

// Gives VST3 buses the same shape as ports_json, so a receiver of "output_buses" need not look at
// the format.
Json vst3_ports_json(const std::vector<Vst3BusInfo>& buses) {
  Json list = Json::array();
  for (const Vst3BusInfo& b : buses) {
    list.push_back(Json{{"index", b.index}, {"name", b.name}, {"channels", b.channel_count}});
  }
  return list;
}

// What a load hands over, whichever the format.
struct LoadOutcome {
  // VST3 loads put the plug-in's name here as well as in display_name.
  std::string plugin_id;
  std::string display_name;
  std::uint32_t latency = 0;
  // Stays null for inserts, whose load event does not carry it.
  Json output_buses;
};

// Loads one insert and replaces whatever the slot held, in either format. The old instance is
// removed before the new load is tried, so a failed load leaves the slot empty and does not bring
// the old plug-in back. The caller has already written the loading marker.
void load_insert(PluginHostRegistries& r, const PluginHostCommand& c, PluginHostOutputs& out, bool clap) {
  const std::pair key{c.track, c.instance_id};
  if (r.clap_inserts.contains(key) || r.vst3_inserts.contains(key)) remove_insert(r, c.track, c.instance_id, out);
  const char* format = clap ? "CLAP" : "VST3";
  // A default-constructed expected holds a value, not an error, so each branch below has to assign
  // it or the load would count as a success.
  std::expected<LoadOutcome, std::string> outcome;
  core::Owned<PluginInsert> insert;
  if (clap) {
    auto loaded = load_clap(c.path, c.plugin_id, c.sample_rate, false);
    if (loaded) {
      outcome = LoadOutcome{loaded->plugin_id, loaded->display_name, loaded->latency->load(), Json()};
      // The audio side is made, and the outcome filled, while *loaded is still whole; the next
      // line moves it into the registry.
      insert = make_clap_insert(*loaded);
      r.clap_inserts.emplace(key, std::move(*loaded));
    } else {
      outcome = std::unexpected(loaded.error());
    }
  } else {
    auto loaded = load_vst3(c.path, c.plugin_id, c.sample_rate, false);
    if (loaded) {
      outcome = LoadOutcome{loaded->name, loaded->name, loaded->latency->load(), Json()};
      insert = make_vst3_insert(*loaded);
      r.vst3_inserts.emplace(key, std::move(*loaded));
    } else {
      outcome = std::unexpected(loaded.error());
    }
  }
  if (!outcome) {
    // remove_insert leaves the info of a replaced plug-in behind. Without this erase,
    // check_sample_rate would go on reporting an instance that no longer exists.
    r.insert_info.erase(key);
    // The reason is recognised by a phrase in the loader's error text. Rewording that message
    // without changing this search would turn "reason" into null.
    const bool on_insert = outcome.error().find("is an instrument, not an effect") != std::string::npos;
    send(out, Json{{"event", "PLUGIN_LOADED"}, {"ok", false}, {"path", c.path}, {"plugin_id", c.plugin_id},
                   {"track_id", c.track}, {"instance_id", c.instance_id}, {"format", format},
                   {"error", outcome.error()}, {"reason", on_insert ? Json("instrument_on_insert") : Json(nullptr)}});
    return;
  }
  r.insert_info[key] = PluginInstanceInfo{outcome->display_name, c.path, format, c.sample_rate};
  // Built here but sent last, after the install, so that a receiver of the success event can count
  // on the insert having been handed over already.
  Json ok{{"event", "PLUGIN_LOADED"}, {"ok", true}, {"path", c.path}, {"plugin_id", outcome->plugin_id},
          {"track_id", c.track}, {"instance_id", c.instance_id}, {"format", format},
          {"name", outcome->display_name}, {"latency_samples", outcome->latency}};
  // The load is over: from here the audio thread may call the plug-in, and
  // a crash there is a render's (its own marker names it). A loading marker
  // still present would have the next start quarantine the plug-in as one
  // that crashes while loading.
  clear_load_marker_file();
  if (out.install_insert) out.install_insert(InsertInstall{c.track, c.instance_id, std::move(insert)});
  send(out, ok);
}

// Follows the course of load_insert with the track as key, so a track holds one instrument
// whatever its format. The differences are the true flag to the loaders, the output buses in the
// success event, and a failure event without instance id or reason.
void load_instrument(PluginHostRegistries& r, const PluginHostCommand& c, PluginHostOutputs& out, bool clap) {
  if (r.clap_instruments.contains(c.track) || r.vst3_instruments.contains(c.track)) {
    remove_instrument(r, c.track, out);
  }
  const char* format = clap ? "CLAP" : "VST3";
  std::expected<LoadOutcome, std::string> outcome;
  core::Owned<PluginInstrument> instrument;
  if (clap) {
    auto loaded = load_clap(c.path, c.plugin_id, c.sample_rate, true);
    if (loaded) {
      // Latency and buses are read out now, because *loaded is moved into the registry two steps
      // later.
      outcome = LoadOutcome{loaded->plugin_id, loaded->display_name, loaded->latency->load(),
                            ports_json(loaded->outputs)};
      instrument = make_clap_instrument(*loaded);
      r.clap_instruments.emplace(c.track, std::move(*loaded));
    } else {
      outcome = std::unexpected(loaded.error());
    }
  } else {
    auto loaded = load_vst3(c.path, c.plugin_id, c.sample_rate, true);
    if (loaded) {
      outcome = LoadOutcome{loaded->name, loaded->name, loaded->latency->load(), vst3_ports_json(loaded->outputs)};
      instrument = make_vst3_instrument(*loaded);
      r.vst3_instruments.emplace(c.track, std::move(*loaded));
    } else {
      outcome = std::unexpected(loaded.error());
    }
  }
  if (!outcome) {
    // As for an insert, this drops the info left by the instrument that was removed above.
    r.instrument_info.erase(c.track);
    send(out, Json{{"event", "INSTRUMENT_LOADED"}, {"ok", false}, {"path", c.path}, {"plugin_id", c.plugin_id},
                   {"track_id", c.track}, {"format", format}, {"error", outcome.error()}});
    return;
  }
  r.instrument_info[c.track] = PluginInstanceInfo{outcome->display_name, c.path, format, c.sample_rate};
  Json ok{{"event", "INSTRUMENT_LOADED"}, {"ok", true}, {"path", c.path}, {"plugin_id", outcome->plugin_id},
          {"track_id", c.track}, {"format", format}, {"name", outcome->display_name},
          {"latency_samples", outcome->latency}, {"output_buses", outcome->output_buses}};
  clear_load_marker_file();  // as for an insert: the audio thread may call it from here
  if (out.install_instrument) out.install_instrument(InstrumentInstall{c.track, std::move(instrument)});
  send(out, ok);
}

// The first non-empty list in lookup order; the VST3 instrument's whether
// empty or not.
std::vector<ClapParamInfo> params_of(const Found& f) {
  // An instance that lists no parameters does not end the search, so the next one in lookup order
  // is asked.
  if (f.clap_insert != nullptr) {
    if (auto list = list_clap_params(*f.clap_insert->instance); !list.empty()) return list;
  }
  if (f.vst3_insert != nullptr) {
    if (auto list = list_vst3_params(*f.vst3_insert->instance); !list.empty()) return list;
  }
  if (f.clap_instrument != nullptr) {
    if (auto list = list_clap_params(*f.clap_instrument->instance); !list.empty()) return list;
  }
  if (f.vst3_instrument != nullptr) return list_vst3_params(*f.vst3_instrument->instance);
  return {};
}

// Also used when nothing was found: the event then carries an empty list, so a GetParams request
// gets an answer either way.
Json params_event(const PluginHostCommand& c, const Found& found) {
  return Json{{"event", "PLUGIN_PARAMS"}, {"track_id", c.track}, {"instance_id", c.instance_id},
              {"params", params_json(params_of(found))}};
}

// Tries the instances in lookup order until one yields a state. The test is on the optional, so an
// empty but present blob counts as saved and ends the search.
std::optional<std::vector<std::uint8_t>> save_state(const Found& f) {
  std::optional<std::vector<std::uint8_t>> blob;
  if (f.clap_insert != nullptr) blob = save_clap_state(*f.clap_insert->instance);
  if (!blob && f.vst3_insert != nullptr) blob = save_vst3_state(*f.vst3_insert->instance);
  if (!blob && f.clap_instrument != nullptr) blob = save_clap_state(*f.clap_instrument->instance);
  if (!blob && f.vst3_instrument != nullptr) blob = save_vst3_state(*f.vst3_instrument->instance);
  return blob;
}

// Offers the blob to each instance in lookup order and stops at the first that accepts it. The
// result is false when none is loaded or all refuse.
bool load_state(const Found& f, const std::vector<std::uint8_t>& blob) {
  if (f.clap_insert != nullptr && load_clap_state(*f.clap_insert->instance, blob)) return true;
  if (f.vst3_insert != nullptr && load_vst3_state(*f.vst3_insert->instance, blob)) return true;
  if (f.clap_instrument != nullptr && load_clap_state(*f.clap_instrument->instance, blob)) return true;
  return f.vst3_instrument != nullptr && load_vst3_state(*f.vst3_instrument->instance, blob);
}

// A loaded instance keeps the rate it was activated at for its life; after
// the stream moves, each one still off the new rate is reported (every
// check, until it is reloaded) so the user can reload it.
bool rate_is_stale(double loaded, double stream) noexcept { return !(std::fabs(loaded - stream) <= 0.5); }

// Works from the info maps alone and changes no instance. Those maps must therefore stay in step
// with the registries, which is why unloads and failed loads erase from them.
void check_sample_rate(const PluginHostRegistries& r, double stream, PluginHostOutputs& out) {
  auto& log = kv::core::logger(kv::core::LogTarget::Audio);
  for (const auto& [key, info] : r.insert_info) {
    // The tolerance is half a hertz: 44100 against 44100.4 passes, 44100 against 48000 is stale.
    // The comparison is written as a negated <=, so a NaN rate also counts as stale.
    if (!rate_is_stale(info.loaded_sample_rate, stream)) continue;
    log.warn("plugin '{}' ({}) on '{}' is still running at {} Hz after the stream moved to {} Hz — reload it to pick "
             "up the new rate",
             info.name, info.format, key.first, info.loaded_sample_rate, stream);
    send(out, Json{{"event", "PLUGIN_SAMPLE_RATE_STALE"}, {"track_id", key.first}, {"instance_id", key.second},
                   {"name", info.name}, {"format", info.format}, {"path", info.path},
                   {"loaded_sample_rate", info.loaded_sample_rate}, {"stream_sample_rate", stream}});
  }
  for (const auto& [track, info] : r.instrument_info) {
    if (!rate_is_stale(info.loaded_sample_rate, stream)) continue;
    log.warn("instrument '{}' ({}) on '{}' is still running at {} Hz after the stream moved to {} Hz — reload it to "
             "pick up the new rate",
             info.name, info.format, track, info.loaded_sample_rate, stream);
    // Instruments have no instance id, so the key is left out of this event, whereas report_json
    // sends it as null.
    send(out, Json{{"event", "PLUGIN_SAMPLE_RATE_STALE"}, {"track_id", track}, {"name", info.name},
                   {"format", info.format}, {"path", info.path}, {"loaded_sample_rate", info.loaded_sample_rate},
                   {"stream_sample_rate", stream}});
  }
}

}  // namespace

// Runs one command to its end before returning. Kinds that do not use a field leave it at its
// default, so each case may read just the fields listed for its kind.
void handle_plugin_host_command(PluginHostRegistries& r, const PluginHostCommand& c, PluginHostOutputs& out) {
  switch (c.kind) {
    case PluginHostKind::LoadClapInsert:
    case PluginHostKind::LoadVst3Insert:
    case PluginHostKind::LoadClapInstrument:
    case PluginHostKind::LoadVst3Instrument: {
      // Kinds 0 and 3 are CLAP, 1 and 4 are VST3; the second test below splits inserts from
      // instruments in the same way.
      const bool clap = c.kind == PluginHostKind::LoadClapInsert || c.kind == PluginHostKind::LoadClapInstrument;
      // Has to come before any code of the plug-in runs, or a crash in the load would leave no
      // name behind.
      write_load_marker(c.path, clap ? "CLAP" : "VST3");
      if (c.kind == PluginHostKind::LoadClapInsert || c.kind == PluginHostKind::LoadVst3Insert) {
        load_insert(r, c, out, clap);
      } else {
        load_instrument(r, c, out, clap);
      }
      // A successful load cleared it before the hand-over; a failed one
      // returns with the marker still there.
      clear_load_marker_file();
      return;
    }
    case PluginHostKind::UnloadInsert:
      remove_insert(r, c.track, c.instance_id, out);
      // Done here because remove_insert leaves the info alone. The event says ok even if the slot
      // was already empty.
      r.insert_info.erase({c.track, c.instance_id});
      send(out, Json{{"event", "PLUGIN_UNLOADED"}, {"ok", true}, {"track_id", c.track}, {"instance_id", c.instance_id}});
      return;
    case PluginHostKind::UnloadInstrument:
      remove_instrument(r, c.track, out);
      r.instrument_info.erase(c.track);
      send(out, Json{{"event", "INSTRUMENT_UNLOADED"}, {"ok", true}, {"track_id", c.track}});
      return;
    case PluginHostKind::GetParams:
      send(out, params_event(c, find_instances(r, c.track, c.instance_id)));
      return;
    case PluginHostKind::SetParam: {
      // The first instance in lookup order takes the value and the search ends there, unlike the
      // state functions, which move on after a refusal. No event answers this command.
      const Found f = find_instances(r, c.track, c.instance_id);
      if (f.clap_insert != nullptr) {
        set_clap_param(*f.clap_insert->instance, *f.clap_insert->params, c.param_id, c.value);
      } else if (f.vst3_insert != nullptr) {
        set_vst3_param(*f.vst3_insert->instance, *f.vst3_insert->params, c.param_id, c.value);
      } else if (f.clap_instrument != nullptr) {
        set_clap_param(*f.clap_instrument->instance, *f.clap_instrument->params, c.param_id, c.value);
      } else if (f.vst3_instrument != nullptr) {
        set_vst3_param(*f.vst3_instrument->instance, *f.vst3_instrument->params, c.param_id, c.value);
      }
      return;
    }
    case PluginHostKind::SaveState:
      // If no instance yields a state, nothing is sent, so a requester must not wait for a reply
      // without a limit.
      if (auto blob = save_state(find_instances(r, c.track, c.instance_id))) {
        send(out, Json{{"event", "PLUGIN_STATE"}, {"track_id", c.track}, {"instance_id", c.instance_id},
                       {"state", core::encode_base64(*blob)}});
      }
      return;
    case PluginHostKind::LoadState: {
      const Found f = find_instances(r, c.track, c.instance_id);
      // A new state can change many parameter values at once, so the full list is sent again. A
      // refused state sends nothing.
      if (load_state(f, c.state)) send(out, params_event(c, f));
      return;
    }
    case PluginHostKind::CheckSampleRate:
      check_sample_rate(r, c.sample_rate, out);
      return;
    case PluginHostKind::ResetProcessing:
      if (c.reset) reset_hosted_plugins(r, out, *c.reset);
      return;
    default:
      return;  // the editors come with their own work
  }
}

namespace {

// A null instance_id marks an instrument and becomes JSON null. The event name and the remaining
// fields depend on the kind.
Json report_json(const std::string& track, const std::string* instance_id, const PluginFeedbackEvent& e,
                 const char* format) {
  Json j{{"track_id", track}, {"instance_id", instance_id != nullptr ? Json(*instance_id) : Json(nullptr)},
         {"format", format}};
  switch (e.kind) {
    case PluginFeedbackKind::ParamGestureBegin:
      j["event"] = "PLUGIN_PARAM_GESTURE_BEGIN";
      j["param_id"] = e.param_id;
      break;
    case PluginFeedbackKind::ParamEdit:
      j["event"] = "PLUGIN_PARAM_EDIT";
      j["param_id"] = e.param_id;
      // JSON has no NaN or infinity, so such a value is sent as null.
      j["value"] = std::isfinite(e.value) ? Json(e.value) : Json(nullptr);
      break;
    case PluginFeedbackKind::ParamGestureEnd:
      j["event"] = "PLUGIN_PARAM_GESTURE_END";
      j["param_id"] = e.param_id;
      break;
    case PluginFeedbackKind::LatencyChanged:
      j["event"] = "PLUGIN_LATENCY_CHANGED";
      j["latency_samples"] = static_cast<double>(e.samples);
      break;
    case PluginFeedbackKind::RestartRequested:
      j["event"] = "PLUGIN_RESTART_REQUESTED";
      j["flags"] = static_cast<double>(e.flags);
      break;
  }
  return j;
}

// Logs what needs logging and sends the event. The format defaults to CLAP, so VST3 callers have
// to pass theirs.
void report(PluginHostOutputs& out, const std::string& track, const std::string* instance_id,
            const PluginFeedbackEvent& e, const char* format = "CLAP") {
  // The left test keeps mark_latency_dirty from being called for other kinds. A missing callback
  // is treated like a full queue: the warning is logged and the event still goes out.
  if (e.kind == PluginFeedbackKind::LatencyChanged && (!out.mark_latency_dirty || !out.mark_latency_dirty())) {
    kv::core::logger(kv::core::LogTarget::Audio)
        .warn("plugin latency changed but the audio command queue was full — PDC will not re-align until the next "
              "topology change (track {}, {})",
              track, format);
  }
  if (e.kind == PluginFeedbackKind::RestartRequested) {
    kv::core::logger(kv::core::LogTarget::Audio)
        .info("plugin asked to be restarted (track {}, {}, flags {})", track, format, e.flags);
  }
  send(out, report_json(track, instance_id, e, format));
}

// A VST3 restart for a changed latency or bus layout: the audio side lets
// go (the slot passes dry meanwhile), the plug-in is deactivated and
// reactivated, and a new audio side is attached.
void restart_vst3_instance(LoadedVst3& loaded, const std::string& track, const std::string* instance_id,
                           PluginHostOutputs& out, PluginFeedbackEvent& e) {
  // The flags are a bit set. Requests with neither of these two bits leave the plug-in running and
  // are merely reported by the caller.
  const bool latency = (e.flags & vst3abi::kLatencyChanged) != 0;
  const bool io = (e.flags & vst3abi::kIoChanged) != 0;
  if (!latency && !io) return;
  // A null instance_id means an instrument here too. The detach must precede restart_vst3, which
  // fails if the audio side does not let go.
  if (instance_id != nullptr) {
    if (out.install_insert) out.install_insert(InsertInstall{track, *instance_id, core::Owned<PluginInsert>{}});
  } else if (out.install_instrument) {
    out.install_instrument(InstrumentInstall{track, core::Owned<PluginInstrument>{}});
  }
  if (!restart_vst3(loaded, io)) {
    kv::core::logger(kv::core::LogTarget::Audio)
        .error("VST3 '{}' could not be restarted: the audio side never let go of it (track {})", loaded.name, track);
    // The slot stays without an audio side, and e is unchanged, so the caller still reports the
    // restart request.
    return;
  }
  if (instance_id != nullptr) {
    if (out.install_insert) out.install_insert(InsertInstall{track, *instance_id, make_vst3_insert(loaded)});
  } else if (out.install_instrument) {
    out.install_instrument(InstrumentInstall{track, make_vst3_instrument(loaded)});
  }
  // Rewrites the caller's event, so a latency restart is reported as a latency change with the new
  // value, which also triggers re-alignment. After a restart for the bus layout alone, the event
  // remains a restart request.
  if (latency) e = PluginFeedbackEvent{PluginFeedbackKind::LatencyChanged, 0, 0.0, loaded.latency->load(), 0};
}

void drain_vst3(LoadedVst3& loaded, const std::string& track, const std::string* instance_id,
                PluginHostOutputs& out) {
  while (std::optional<PluginFeedbackEvent> e = loaded.feedback->try_pop()) {
    // The restart comes before the report because it may replace *e.
    if (e->kind == PluginFeedbackKind::RestartRequested) restart_vst3_instance(loaded, track, instance_id, out, *e);
    report(out, track, instance_id, *e, "VST3");
  }
}

// A CLAP restart request: the audio side lets go (the slot passes dry
// meanwhile), the plug-in is deactivated and reactivated, its latency read
// again, and a new audio side is attached; a changed latency is reported
// and re-aligns delay compensation.
void restart_clap_instance(LoadedClap& loaded, const std::string& track, const std::string* instance_id,
                           PluginHostOutputs& out) {
  // A hung instance is left as it is, before its audio side is detached.
  if (loaded.instance->hung.load(std::memory_order_acquire)) return;
  // Kept for comparison after the restart: going from 256 to 512 samples is reported, staying at
  // 256 is not.
  const std::uint32_t before = loaded.latency->load();
  if (instance_id != nullptr) {
    if (out.install_insert) out.install_insert(InsertInstall{track, *instance_id, core::Owned<PluginInsert>{}});
  } else if (out.install_instrument) {
    out.install_instrument(InstrumentInstall{track, core::Owned<PluginInstrument>{}});
  }
  // When the restart fails, no new audio side is attached and no latency is reported.
  if (!restart_clap(loaded)) return;
  if (instance_id != nullptr) {
    if (out.install_insert) out.install_insert(InsertInstall{track, *instance_id, make_clap_insert(loaded)});
  } else if (out.install_instrument) {
    out.install_instrument(InstrumentInstall{track, make_clap_instrument(loaded)});
  }
  const std::uint32_t after = loaded.latency->load();
  if (after != before) {
    report(out, track, instance_id, PluginFeedbackEvent{PluginFeedbackKind::LatencyChanged, 0, 0.0, after, 0});
  }
}

}  // namespace

// Lets code outside the drain announce a latency through the same path, including the request to
// re-align. Pass a null instance_id for an instrument.
void report_plugin_latency_changed(PluginHostOutputs& out, const std::string& track, const std::string* instance_id,
                                   std::uint32_t samples, const char* format) {
  report(out, track, instance_id, PluginFeedbackEvent{PluginFeedbackKind::LatencyChanged, 0, 0.0, samples, 0}, format);
}

namespace {

// Handles one CLAP instance: first its waiting reports, then its timers. Unlike drain_vst3, the
// request is reported before the restart, because restart_clap_instance sends its own latency
// event.
void drain_one(LoadedClap& loaded, const std::string& track, const std::string* instance_id,
               PluginHostOutputs& out, double now_ms, double& smallest) {
  for (;;) {
    std::optional<PluginFeedbackEvent> e = loaded.feedback->try_pop();
    // Polled when the queue is empty. The loop ends once both sources have nothing, so the poll
    // must use up each request it returns.
    if (!e) e = poll_clap_requests(*loaded.instance, *loaded.latency);
    if (!e) break;
    report(out, track, instance_id, *e);
    if (e->kind == PluginFeedbackKind::RestartRequested) restart_clap_instance(loaded, track, instance_id, out);
  }
  const ClapTimerPass pass = run_clap_timers(*loaded.instance, now_ms);
  // Zero means no timer seen yet, so the first period is taken as it is. Periods of 30, 10 and 20
  // ms give 30, then 10, and 10 stays.
  if (pass.has_timers && (smallest == 0.0 || pass.smallest_period_ms < smallest)) smallest = pass.smallest_period_ms;
}

}  // namespace

// Returns the shortest timer period in milliseconds among the CLAP instances, or 0.0 when none has
// timers; VST3 instances do not contribute. The loops walk the live registries, so the output
// callbacks must not add or remove entries while this runs.
double drain_plugin_reports(PluginHostRegistries& r, PluginHostOutputs& out, double now_ms) {
  double smallest = 0.0;
  for (auto& [key, loaded] : r.vst3_inserts) drain_vst3(loaded, key.first, &key.second, out);
  for (auto& [track, loaded] : r.vst3_instruments) drain_vst3(loaded, track, nullptr, out);
  for (auto& [key, loaded] : r.clap_inserts) drain_one(loaded, key.first, &key.second, out, now_ms, smallest);
  for (auto& [track, loaded] : r.clap_instruments) drain_one(loaded, track, nullptr, out, now_ms, smallest);
  return smallest;
}

// Folds both ids into one 64-bit word, a byte at a time; the multiplication wraps, which is well
// defined for unsigned types. The casts to unsigned char make the result independent of whether
// char is signed.
std::uint64_t insert_identity_hash(std::string_view track_id, std::string_view instance_id) noexcept {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  auto eat = [&](unsigned char b) {
    h ^= b;
    h *= 0x100000001b3ULL;
  };
  for (char c : track_id) eat(static_cast<unsigned char>(c));
  // The zero byte marks where the track id ends. Without it, "ab" with "c" and "a" with "bc" would
  // feed the same bytes and give the same word.
  eat(0);
  for (char c : instance_id) eat(static_cast<unsigned char>(c));
  // Zero is reserved for "no insert", so a hash that lands on it becomes 1.
  return h == 0 ? 1 : h;
}

// Rehashes the keys of the known inserts until one matches; zero or an unknown word gives null.
// The pointer leads into insert_info and is good until that entry is erased.
const PluginInstanceInfo* insert_info_by_identity(const PluginHostRegistries& r, std::uint64_t hash) {
  if (hash == 0) return nullptr;
  for (const auto& [key, info] : r.insert_info) {
    if (insert_identity_hash(key.first, key.second) == hash) return &info;
  }
  return nullptr;
}

RenderMarker& process_render_marker() {
  // Created on the first call and shared by the whole process; the language makes that first
  // initialisation thread-safe.
  static RenderMarker marker;
  return marker;
}

// Brings the rendering marker file into line with the insert that word identifies, and removes it
// when word names none. marker.named remembers what was last put in the file, so repeated calls
// with the same plug-in touch no disk.
void pass_render_marker(const PluginHostRegistries& r, std::uint64_t word, RenderMarker& marker) {
  const PluginInstanceInfo* info = insert_info_by_identity(r, word);
  std::lock_guard lock(marker.mutex);
  // After closing, a late call must not create the file again. Once a crash marker has been
  // written, the file is left as it stands, so that its content survives.
  if (marker.closed || plugin_crash_marker_written()) return;
  if (info == nullptr) {
    if (!marker.named) return;
    marker.named.reset();
    std::error_code ec;
    std::filesystem::remove(marker_path("plugin-rendering.json"), ec);
    return;
  }
  // Compares path and format, not the instance, so moving between two inserts of the same plug-in
  // needs no rewrite.
  if (marker.named && marker.named->first == info->path && marker.named->second == info->format) return;
  marker.named.emplace(info->path, info->format);
  std::ofstream out(marker_path("plugin-rendering.json"), std::ios::binary | std::ios::trunc);
  out << plugin_crash_marker_text(info->path, info->format.c_str());
}

void close_render_marker(RenderMarker& marker) {
  std::lock_guard lock(marker.mutex);
  // Set under the lock and before the early return, so pass_render_marker stays inactive from here
  // on even when there is no file to remove.
  marker.closed = true;
  if (!marker.named || plugin_crash_marker_written()) return;
  marker.named.reset();
  std::error_code ec;
  std::filesystem::remove(marker_path("plugin-rendering.json"), ec);
}

// Takes down all instances without sending unload events. Each round erases the entry it started
// from, so the loops end, and begin() is fetched afresh because the erase invalidates the old
// iterator.
void release_all_plugins(PluginHostRegistries& r, PluginHostOutputs& out) {
  while (!r.clap_inserts.empty()) {
    // The key has to be a copy. remove_insert takes references and still uses them after erasing
    // the map entry, so a reference into the map would dangle.
    const auto key = r.clap_inserts.begin()->first;
    remove_insert(r, key.first, key.second, out);
  }
  while (!r.clap_instruments.empty()) {
    const std::string track = r.clap_instruments.begin()->first;
    remove_instrument(r, track, out);
  }
  while (!r.vst3_inserts.empty()) {
    const auto key = r.vst3_inserts.begin()->first;
    remove_insert(r, key.first, key.second, out);
  }
  while (!r.vst3_instruments.empty()) {
    const std::string track = r.vst3_instruments.begin()->first;
    remove_instrument(r, track, out);
  }
  // The remove functions leave the info maps alone, so they are emptied here.
  r.insert_info.clear();
  r.instrument_info.clear();
}

}  // namespace kv::plugins
