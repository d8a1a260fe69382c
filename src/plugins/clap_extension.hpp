// A CLAP plug-in's extension record by id, typed; null when the plug-in has
// none (or no get_extension at all).
#pragma once

#include "plugins/clap_abi.hpp"

namespace kv::plugins {

template <class Ext>
inline const Ext* plugin_extension(const clapabi::clap_plugin* plugin, const char* id) {
  if (plugin == nullptr || plugin->get_extension == nullptr) return nullptr;
  return static_cast<const Ext*>(plugin->get_extension(plugin, id));
}

}  // namespace kv::plugins
