/*
 * Turns side-file entries into runnable models and puts them in the order a cascade runs them.
 * Both loaders walk the entries by position, pass over those without a file or session, and fill
 * one StemModel per survivor. cascade_model_list then joins their results with the base model.
 */
#include "stems/cascade/cascade_members.hpp"

#include <algorithm>
#include <system_error>

#include "stems/cascade/side_files.hpp"

namespace kv::stems {
namespace {

// The error_code overload turns a denied or broken path into false instead of an exception that
// would end the whole load.
bool metadata_readable(const std::filesystem::path& path) {
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    return !ec && std::filesystem::exists(status);
}

}  // namespace

std::vector<StemModel> load_mdx_members(SessionCache& cache, const std::filesystem::path& models_dir,
                                        std::optional<std::uint32_t> max_mdx) {
    std::vector<StemModel> out;
    const std::vector<MdxSidecar> entries = read_mdx_side_file(models_dir);
    for (std::size_t k = 0; k < entries.size(); ++k) {
        const MdxSidecar& e = entries[k];
        const std::filesystem::path path = models_dir / e.file;
        if (!metadata_readable(path)) continue;
        // Tested after the file check and before the session is built, so no session is loaded
        // beyond the limit. With a limit of 0 the first entry whose file exists ends the loop.
        if (max_mdx && out.size() >= *max_mdx) break;
        auto session = get_or_load_stem_session(cache, "mdx_vocals_" + std::to_string(k), path);
        if (!session) continue;
        StemModel m;
        m.kind = StemModelKind::Mdx;
        m.mdx = e.mdx;
        m.stems = e.stems;
        m.targets = {"vocals"};
        m.session = std::move(*session);
        m.contributes = {{"vocals", 1.0F}};
        m.invert = e.invert;
        m.on_residual = false;
        out.push_back(std::move(m));
    }
    return out;
}

std::vector<StemModel> load_roformer_members(SessionCache& cache, const std::filesystem::path& models_dir) {
    std::vector<StemModel> out;
    const std::vector<RoformerSidecar> entries = read_roformer_side_file(models_dir);
    for (std::size_t k = 0; k < entries.size(); ++k) {
        const RoformerSidecar& e = entries[k];
        const std::filesystem::path path = models_dir / e.file;
        if (!metadata_readable(path)) continue;
        auto session = get_or_load_stem_session(cache, "roformer_vocals_" + std::to_string(k), path);
        if (!session) continue;
        StemModel m;
        m.kind = StemModelKind::Segment;
        m.stems = e.stems.empty() ? std::vector<std::string>{"vocals"} : e.stems;
        m.targets = {"vocals"};
        m.session = std::move(*session);
        m.contributes = e.contributes.empty() ? std::map<std::string, float>{{"vocals", 2.0F}} : e.contributes;
        // Only the lower bound is applied here: 0 and 1 become 2. run_segment_model refuses a
        // segment that is too long.
        m.segment = std::max<std::uint64_t>(e.segment, 2);
        m.on_residual = false;
        out.push_back(std::move(m));
    }
    return out;
}

std::vector<StemModel> cascade_model_list(std::vector<StemModel> mdx, std::vector<StemModel> roformer,
                                          StemModel base) {
    // The lists are taken by value and moved from, so sessions pass along without a second load.
    std::vector<StemModel> out = std::move(mdx);
    for (StemModel& m : roformer) out.push_back(std::move(m));
    out.push_back(std::move(base));
    return out;
}

}  // namespace kv::stems
