// Records of the VCA, input-source, follow-mode, track-document and
// direct-output commands of a track. The five documents (MIDI inserts,
// instrument rig, sampler, modular, orchestra) are kept as JSON, unread, for
// the track's settings; absent and null both give a null document.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kv::server::action {

struct SetVcaOffset {
    std::string track_id;
    double value_db = 0.0;
};
struct AddVcaTarget {
    std::string track_id;
    std::string target_id;
};
struct RemoveVcaTarget {
    std::string track_id;
    std::string target_id;
};
struct SetTrackMidiQuantize {
    std::string track_id;
    std::string value;
};
struct SetTrackInputSources {
    std::string track_id;
    std::vector<std::string> sources;
};
struct SetFollowMode {
    std::string track_id;
    std::string mode;
};

struct SetTrackMidiInserts {
    std::string track_id;
    nlohmann::json inserts;  // read later as a list of MIDI inserts
};
struct SetTrackInstrumentRig {
    std::string track_id;
    nlohmann::json rig;
};
struct SetSampler {
    std::string track_id;
    nlohmann::json sampler;  // read later as a sampler patch
};
struct SetModular {
    std::string track_id;
    nlohmann::json modular;
};
struct SetOrchestra {
    std::string track_id;
    nlohmann::json orchestra;
};

struct AddDirectOutput {
    std::string track_id;
    std::string output_id;
};
struct RemoveDirectOutput {
    std::string track_id;
    std::string output_id;
};

}  // namespace kv::server::action
