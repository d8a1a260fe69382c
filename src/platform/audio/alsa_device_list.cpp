/*
 * Merges ALSA's probe with the open streams' stored descriptions in two passes that share one
 * output list. The first walks the probe and replaces, drops or moves entries; the second appends
 * open devices that are still unlisted. Names are the only key.
 */
#include "platform/audio/alsa_device_list.hpp"

#include <algorithm>
#include <string>

namespace kv::platform {

std::vector<RtAudio::DeviceInfo> usable_alsa_devices(std::vector<RtAudio::DeviceInfo> probed,
                                                     const std::vector<OpenAlsaDevice>& open) {
    auto open_named = [&](const std::string& name) -> const OpenAlsaDevice* {
        // An entry without a name matches no open device, even one whose own name is empty.
        if (name.empty()) return nullptr;
        auto it = std::find_if(open.begin(), open.end(), [&](const OpenAlsaDevice& d) { return d.info.name == name; });
        return it == open.end() ? nullptr : &*it;
    };
    std::vector<RtAudio::DeviceInfo> out;
    auto listed = [&](const std::string& name) {
        return std::any_of(out.begin(), out.end(), [&](const RtAudio::DeviceInfo& d) { return d.name == name; });
    };
    for (RtAudio::DeviceInfo& info : probed) {
        // Checked before the channel filter: a card probed with 0 channels but opened with 2
        // outputs stays listed with 2.
        if (const OpenAlsaDevice* o = open_named(info.name)) {
            // Two streams open on one device still give one entry.
            if (!listed(o->info.name)) out.push_back(o->info);
            continue;
        }
        if (!info.probed || (info.outputChannels == 0 && info.inputChannels == 0)) continue;
        out.push_back(std::move(info));
    }
    for (const OpenAlsaDevice& o : open) {
        if (!o.info.name.empty() && !listed(o.info.name)) out.push_back(o.info);
    }
    return out;
}

}  // namespace kv::platform
