// Schema declarations that must not compile, one per KV_SCHEMA_CASE; case 0
// is the well-formed control. Compiled by schema_compile_checks.cmake, which
// looks for each case's own diagnostic, so a case cannot pass by failing for
// another reason.
#include <optional>
#include <string>

#include "core/reader/json_scanner.hpp"
#include "core/reader/record_schema.hpp"
#include "server/wire/action_reader_table.hpp"
#include "server/wire/clip_commands.hpp"
#include "server/wire/warp_commands.hpp"

namespace kv::server {
namespace {

using namespace action;
using core::field;
using enum core::Presence;
using K = EngineActionKind;

struct Doc {
    double a = 0.0;
    double b = 0.0;
    std::optional<double> c;
};
struct Other {
    double z = 0.0;
};

constexpr auto set_clip_gain = action_schema<K::SetClipGain>(field<&SetClipGain::clip_id>(), field<&SetClipGain::gain>());
constexpr auto set_warp_edit_mode =
    action_schema<K::SetWarpEditMode>(field<&SetWarpEditMode::clip_id>(), field<&SetWarpEditMode::enabled>());

#if KV_SCHEMA_CASE == 0
constexpr auto doc = core::record_schema(field<&Doc::a>(), field<&Doc::b>(Defaulted, "bee"), field<&Doc::c>());
static_assert(doc.fields.size() == 3);
constexpr auto set_warp_markers = action_schema<K::SetWarpMarkers>(field<&SetWarpMarkers::clip_id>());
constexpr auto set_hitpoints = action_schema<K::SetHitpoints>(field<&SetHitpoints::clip_id>());
[[maybe_unused]] constexpr auto warp_group =
    action_reader_group<ActionReaderGroup::Warp>(set_warp_edit_mode, set_warp_markers, set_hitpoints);
[[maybe_unused]] core::ReadStatus read_gain(core::BufferedValue&& v, SetClipGain& out) {
    return set_clip_gain.schema.read(std::move(v), out);
}
#elif KV_SCHEMA_CASE == 1
// A kind paired with another kind's record.
constexpr auto wrong = action_schema<K::SetClipFade>(field<&SetClipGain::clip_id>(), field<&SetClipGain::gain>());
#elif KV_SCHEMA_CASE == 2
// A schema mixing two records' members.
constexpr auto mixed = core::record_schema(field<&Doc::a>(), field<&Other::z>());
#elif KV_SCHEMA_CASE == 3
// A schema asked to read a record of another type.
core::ReadStatus read_fade(core::BufferedValue&& v, SetClipFade& out) {
    return set_clip_gain.schema.read(std::move(v), out);
}
#elif KV_SCHEMA_CASE == 4
constexpr auto twice = core::record_schema(field<&Doc::a>(), field<&Doc::b>(Required, "a"));
#elif KV_SCHEMA_CASE == 5
constexpr auto not_optional = core::record_schema(field<&Doc::a>(Optional));
#elif KV_SCHEMA_CASE == 6
#define KV_M(n) double m##n = 0.0;
#define KV_F(n) field<&Wide::m##n>(),
#define KV_8(X, n) X(n##0) X(n##1) X(n##2) X(n##3) X(n##4) X(n##5) X(n##6) X(n##7)
struct Wide {
    KV_8(KV_M, 1) KV_8(KV_M, 2) KV_8(KV_M, 3) KV_8(KV_M, 4) KV_8(KV_M, 5) KV_8(KV_M, 6) KV_8(KV_M, 7) KV_8(KV_M, 8)
    double last = 0.0;
};
constexpr auto wide = core::record_schema(KV_8(KV_F, 1) KV_8(KV_F, 2) KV_8(KV_F, 3) KV_8(KV_F, 4) KV_8(KV_F, 5)
                                              KV_8(KV_F, 6) KV_8(KV_F, 7) KV_8(KV_F, 8) field<&Wide::last>());
#elif KV_SCHEMA_CASE == 7
// A group reading a kind that the kind table gives to another group.
constexpr auto stolen = action_reader_group<ActionReaderGroup::Warp>(set_clip_gain);
#elif KV_SCHEMA_CASE == 8
constexpr auto doubled = action_reader_group<ActionReaderGroup::Warp>(set_warp_edit_mode, set_warp_edit_mode);
#elif KV_SCHEMA_CASE == 9
constexpr auto incomplete = action_reader_group<ActionReaderGroup::Warp>(set_warp_edit_mode);
#endif

}  // namespace
}  // namespace kv::server
