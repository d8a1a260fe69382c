/*
 * Builds the descriptions of waveform models and folds what a model run returned into the job's
 * stems. The order of the stem names matters: the builders copy it into the model, where position
 * j names output j. Merging then looks each name up in the job's list, and grows a stem's weight
 * sum only along with its samples.
 */
#include "stems/run/stem_model.hpp"

#include <algorithm>
#include <cmath>

namespace kv::stems {

std::vector<std::string> stem_names_for(std::string_view model_name) {
    if (model_name.find("6s") != std::string_view::npos) {
        return {"drums", "bass", "other", "vocals", "guitar", "piano"};
    }
    return {"drums", "bass", "other", "vocals"};
}

StemModel single_base_model(SharedStemSession session, const std::vector<std::string>& stem_names) {
    StemModel m;
    m.kind = StemModelKind::Segment;
    m.stems = stem_names;
    m.session = std::move(session);
    for (const std::string& name : stem_names) m.contributes[name] = 1.0F;
    m.segment = kBaseSegmentFrames;
    m.on_residual = false;
    return m;
}

StemModel cascade_base_model(SharedStemSession session, const std::vector<std::string>& stem_names) {
    StemModel m = single_base_model(std::move(session), stem_names);
    // Only the weight goes; "vocals" stays in the stems list so that the later outputs keep their
    // positions, and the merge skips it.
    m.contributes.erase("vocals");
    m.on_residual = true;
    return m;
}

void merge_model_outputs(std::vector<std::vector<float>>& accumulators, std::vector<float>& weight_sums,
                         const std::vector<std::string>& stem_names, const StemModel& model,
                         const std::vector<std::vector<float>>& outputs) {
    for (std::size_t j = 0; j < model.stems.size(); ++j) {
        const std::string& name = model.stems[j];
        const auto weight = model.contributes.find(name);
        const float w = weight != model.contributes.end() ? weight->second : 0.0F;
        if (w == 0.0F || !std::isfinite(w)) continue;
        std::size_t i = 0;
        while (i < stem_names.size() && stem_names[i] != name) ++i;
        if (i == stem_names.size() || j >= outputs.size()) continue;
        std::vector<float>& acc = accumulators[i];
        const std::vector<float>& out = outputs[j];
        const std::size_t count = std::min(acc.size(), out.size());
        for (std::size_t k = 0; k < count; ++k) acc[k] += out[k] * w;
        // Weights 1 and 0.5 on samples 0.6 and 0.3 give 0.75 over a sum of 1.5, so the later
        // division yields 0.5.
        weight_sums[i] += w;
    }
}

}  // namespace kv::stems
