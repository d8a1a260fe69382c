/*
 * Gives effect kinds their names, finds kinds by name or alias, and turns a list of names into a
 * complete chain order. The kind's number is the index into the name table, so the table and the
 * enum must list the kinds in the same order. An order built from names holds each of the 38 kinds
 * once: the names come first, and whatever they leave out follows in the default order.
 */
#include "core/fxparams/fx_kind.hpp"

namespace kv::core {
namespace {

// A new kind goes at the same position here as in FxKind. Too few names would still compile and
// leave empty ones at the end.
constexpr std::array<std::string_view, kFxKindCount> kKindNames = {
    "eq",        "comp",     "delay",   "reverb",  "sat",       "chorus",   "gate",     "maximizer",
    "guitar",    "input",    "phaser",  "flanger", "rotary",    "tremolo",  "autopan",  "vibrato",
    "ringmod",   "multiband", "exciter", "subboost", "resonator", "pitch",   "deesser",  "expander",
    "transient", "subenh",   "qrhythm", "bass",    "preamp",    "pitchfix", "lofi",     "bitcrush",
    "autofilter", "imager",  "gain",    "notch",   "leveler",   "harm",
};

struct Alias {
    std::string_view name;
    FxKind kind;
};
constexpr std::array<Alias, 5> kAliases = {{
    {"dist", FxKind::sat},
    {"distortion", FxKind::sat},
    {"trim", FxKind::gain},
    {"crush", FxKind::bitcrush},
    {"cleanPreamp", FxKind::preamp},
}};

constexpr FxKindOrder kDefaultOrder = {
    FxKind::input,     FxKind::preamp,   FxKind::gate,       FxKind::pitchfix,  FxKind::leveler, FxKind::eq,
    FxKind::comp,      FxKind::gain,     FxKind::notch,      FxKind::deesser,   FxKind::expander, FxKind::transient,
    FxKind::subenh,    FxKind::bass,     FxKind::guitar,     FxKind::qrhythm,   FxKind::harm,    FxKind::lofi,
    FxKind::sat,       FxKind::subboost, FxKind::exciter,    FxKind::multiband, FxKind::bitcrush, FxKind::autofilter,
    FxKind::resonator, FxKind::chorus,   FxKind::flanger,    FxKind::phaser,    FxKind::ringmod, FxKind::vibrato,
    FxKind::rotary,    FxKind::tremolo,  FxKind::autopan,    FxKind::delay,     FxKind::reverb,  FxKind::pitch,
    FxKind::imager,    FxKind::maximizer,
};

// The array has exactly as many entries as there are kinds, so if none repeats and none is out of
// range, none can be missing. fx_order_from_names relies on this to fill its result.
consteval bool is_permutation_of_kinds(const FxKindOrder& order) {
    std::array<bool, kFxKindCount> seen{};
    for (FxKind k : order) {
        const auto i = static_cast<std::size_t>(k);
        if (i >= kFxKindCount || seen[i]) return false;
        seen[i] = true;
    }
    return true;
}
static_assert(is_permutation_of_kinds(kDefaultOrder));

}  // namespace

std::string_view fx_kind_name(FxKind kind) noexcept {
    // A number cast from outside the enum gives an empty name instead of an index past the table.
    const auto i = static_cast<std::size_t>(kind);
    return i < kFxKindCount ? kKindNames[i] : std::string_view{};
}

const FxKindOrder& default_fx_kind_order() noexcept { return kDefaultOrder; }

std::optional<FxKind> fx_kind_from_name(std::string_view name) noexcept {
    for (std::size_t i = 0; i < kFxKindCount; ++i) {
        if (kKindNames[i] == name) return static_cast<FxKind>(i);
    }
    for (const Alias& a : kAliases) {
        if (a.name == name) return a.kind;
    }
    return std::nullopt;
}

// For example, {"reverb", "dist", "sat", "foo"} gives reverb, sat, then input, preamp and the rest
// of the default order without those two. "dist" is already sat, so the later "sat" is a repeat,
// and "foo" is no kind.
FxKindOrder fx_order_from_names(std::span<const std::string> names) noexcept {
    FxKindOrder order{};
    std::array<bool, kFxKindCount> placed{};
    std::size_t n = 0;
    for (const std::string& name : names) {
        const auto kind = fx_kind_from_name(name);
        if (!kind || placed[static_cast<std::size_t>(*kind)]) continue;
        placed[static_cast<std::size_t>(*kind)] = true;
        order[n++] = *kind;
    }
    // `placed` needs no update here because the default order has no repeats. Exactly 38 - n kinds
    // are still missing, so n ends at 38 and no value-initialised entry, which would read as eq,
    // is left over.
    for (FxKind k : kDefaultOrder) {
        if (!placed[static_cast<std::size_t>(k)]) order[n++] = k;
    }
    return order;
}

std::vector<std::string> fx_order_names() {
    std::vector<std::string> names;
    names.reserve(kFxKindCount);
    for (FxKind k : kDefaultOrder) names.emplace_back(fx_kind_name(k));
    return names;
}

}  // namespace kv::core
