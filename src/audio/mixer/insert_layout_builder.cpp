/*
 * Turns a list of effect and plug-in names into the ordered segments a strip processes. One pass
 * over the names grows an open run of built-in kinds, closing it into a group whenever a plug-in
 * slot or a rig marker falls. Kinds and loaded plug-ins the names left out are appended
 * afterwards, so markers are fixed before that filling begins. Mode, splits and slot defaults are
 * set last, once the segment count is final.
 */
#include "audio/mixer/insert_layout_builder.hpp"

#include <algorithm>
#include <string_view>

#include "core/fxparams/fx_kind.hpp"

namespace kv::audio {
namespace {

constexpr std::string_view kPluginPrefix = "plugin:";

struct Builder {
    InsertLayout layout;
    std::array<bool, kEffectKinds> placed{};
    std::size_t placed_count = 0;
    std::size_t run_start = 0;

    // Emits the kinds placed since the last close as one group of start and count; an empty run
    // emits nothing. Placing two kinds, then closing, gives start 0, count 2, and the next run
    // starts at 2.
    void close_run() {
        if (placed_count > run_start) {
            layout.entries.push_back({InsertLayoutEntry::Kind::EffectGroup, static_cast<std::uint8_t>(run_start),
                                      static_cast<std::uint8_t>(placed_count - run_start)});
        }
        run_start = placed_count;
    }

    [[nodiscard]] bool has_slot(std::string_view id) const {
        const auto used = layout.references.begin() + static_cast<std::ptrdiff_t>(layout.reference_count);
        return std::find(layout.references.begin(), used, id) != used;
    }

    // The caller must have checked that a slot is free and closed the open run, or the plug-in
    // would run ahead of effects named before it.
    void add_slot(std::string_view id) {
        layout.entries.push_back(
            {InsertLayoutEntry::Kind::PluginSlot, static_cast<std::uint8_t>(layout.reference_count), 0});
        layout.references[layout.reference_count++] = std::string(id);
    }

    void place(core::FxKind kind) {
        const auto k = static_cast<std::size_t>(kind);
        // The first mention fixes a kind's position, and skipping repeats keeps placed_count
        // within chain_order.
        if (placed[k]) return;
        placed[k] = true;
        layout.chain_order[placed_count++] = static_cast<std::uint8_t>(kind);
    }

    [[nodiscard]] std::uint16_t segment_count() const { return static_cast<std::uint16_t>(layout.entries.size()); }
};

}  // namespace

InsertLayout build_insert_layout(std::span<const std::string> order, std::span<const std::string> loaded_inserts,
                                 const std::optional<RigSplit>& rig) {
    Builder b;
    std::optional<std::uint16_t> pre_fader_marker;
    std::optional<std::uint16_t> split_marker;
    const bool layered = rig && rig->rig_mode == 1;
    std::uint64_t consumed = 0;

    for (const std::string& name : order) {
        // Markers are taken before the name is handled and compare against names consumed, dropped
        // ones included, but store a segment index. With a count of 2, two kinds followed by a
        // plug-in give marker 1.
        if (rig && !pre_fader_marker && consumed == rig->pre_fader_count) {
            b.close_run();
            pre_fader_marker = b.segment_count();
        }
        if (layered && !split_marker && consumed == rig->split_at) {
            b.close_run();
            split_marker = b.segment_count();
        }
        ++consumed;
        if (name.size() >= kPluginPrefix.size() && name.starts_with(kPluginPrefix)) {
            const std::string_view id = std::string_view(name).substr(kPluginPrefix.size());
            // A dropped plug-in leaves the run open, so the effects on either side stay in one
            // group.
            if (b.has_slot(id)) continue;
            if (std::find(loaded_inserts.begin(), loaded_inserts.end(), id) == loaded_inserts.end()) continue;
            if (b.layout.reference_count >= kLayoutSlots) continue;
            b.close_run();
            b.add_slot(id);
            continue;
        }
        if (const auto kind = core::fx_kind_from_name(name)) b.place(*kind);
    }
    // A count reaching or passing the end of the names never matches in the loop, so the marker
    // lands after the last named segment.
    if (rig && !pre_fader_marker) {
        b.close_run();
        pre_fader_marker = b.segment_count();
    }
    if (layered && !split_marker) {
        b.close_run();
        split_marker = b.segment_count();
    }
    for (core::FxKind kind : core::default_fx_kind_order()) b.place(kind);
    b.close_run();
    for (const std::string& id : loaded_inserts) {
        if (b.has_slot(id)) continue;
        if (b.layout.reference_count >= kLayoutSlots) break;
        b.add_slot(id);
    }

    InsertLayout& layout = b.layout;
    const std::uint16_t segments = b.segment_count();
    if (!rig || (rig->rig_mode == 0 && rig->pre_fader_count == 0)) {
        layout.mode = InsertLayoutMode::AllBeforeFader;
    } else {
        layout.mode = layered ? InsertLayoutMode::ParallelAfterFader : InsertLayoutMode::SerialAfterFader;
        layout.fader_split = std::min(pre_fader_marker.value_or(0), segments);
        layout.parallel_split = layered ? std::min(split_marker.value_or(0), segments) : segments;
        layout.branch_a_gain = rig->rig_gains[0];
        layout.branch_b_gain = rig->rig_gains[1];
    }
    // Zeroed tables would point every slot at insert 0 and mix it fully dry.
    layout.slot_rows.fill(-1);
    layout.slot_mix.fill(1.0F);
    layout.slot_mode.fill(SlotStereoMode::Normal);
    layout.resolve_pending = true;
    return layout;
}

}  // namespace kv::audio
