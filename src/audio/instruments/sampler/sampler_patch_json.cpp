/*
 * Turns an already parsed JSON value into a SamplerPatchJson in two passes: a read driven by
 * tables of fields, then a sweep over the numbers that are not finite. Nested records come back in
 * through the read_value overloads, so each record passes the same length check as the patch
 * itself. The sweep runs only after a read that succeeded, and no state is kept between calls.
 */
#include "audio/instruments/sampler/sampler_patch_json.hpp"

#include <cmath>
#include <string>

#include <nlohmann/json.hpp>

#include "core/reader/json_tree_helpers.hpp"
#include "core/reader/record_schema.hpp"

namespace kv::audio {

// Goes with the members that have a plain default in their struct. Optional members are listed
// without it, since absence is a value they can hold.
constexpr core::Presence Defaulted = core::Presence::Defaulted;
using core::field;

namespace {

// Field order is part of the format: a record may also come as an array, whose elements have no
// keys and go by place. The number of fields is also the longest array read_checked lets through,
// five here.
constexpr auto filter_schema = core::record_schema(
    field<&FilterJson::type>(Defaulted), field<&FilterJson::cutoff>(Defaulted),
    field<&FilterJson::resonance>(Defaulted), field<&FilterJson::env_amount>(Defaulted),
    field<&FilterJson::drive>(Defaulted));

constexpr auto lfo_schema =
    core::record_schema(field<&LfoJson::wave>(Defaulted), field<&LfoJson::rate>(Defaulted),
                        field<&LfoJson::depth>(Defaulted), field<&LfoJson::target>(Defaulted));

constexpr auto filter_env_schema = core::record_schema(
    field<&FilterEnvJson::attack>(Defaulted), field<&FilterEnvJson::decay>(Defaulted),
    field<&FilterEnvJson::sustain>(Defaulted), field<&FilterEnvJson::release>(Defaulted),
    field<&FilterEnvJson::amount>(Defaulted));

constexpr auto pitch_env_schema =
    core::record_schema(field<&PitchEnvJson::amount>(Defaulted), field<&PitchEnvJson::decay>(Defaulted));

// asset_hash is neither optional nor Defaulted, so a zone without it is an error.
constexpr auto zone_schema = core::record_schema(
    field<&ZoneJson::asset_hash>(), field<&ZoneJson::root_note>(Defaulted), field<&ZoneJson::low_note>(Defaulted),
    field<&ZoneJson::high_note>(Defaulted), field<&ZoneJson::low_vel>(Defaulted),
    field<&ZoneJson::high_vel>(Defaulted), field<&ZoneJson::group>(), field<&ZoneJson::gain>(),
    field<&ZoneJson::exclusive_group>(), field<&ZoneJson::xfade_vel>(), field<&ZoneJson::region_start>(),
    field<&ZoneJson::region_end>(), field<&ZoneJson::reverse>());

// Here asset_hash is optional, unlike in a zone, because a patch may bring a zone list instead of
// top-level keys.
constexpr auto patch_schema = core::record_schema(
    field<&SamplerPatchJson::asset_hash>(), field<&SamplerPatchJson::root_note>(Defaulted),
    field<&SamplerPatchJson::low_note>(Defaulted), field<&SamplerPatchJson::high_note>(Defaulted),
    field<&SamplerPatchJson::release>(Defaulted), field<&SamplerPatchJson::attack>(),
    field<&SamplerPatchJson::hold>(), field<&SamplerPatchJson::decay>(), field<&SamplerPatchJson::sustain>(),
    field<&SamplerPatchJson::gain>(Defaulted), field<&SamplerPatchJson::filter>(),
    field<&SamplerPatchJson::lfo>(), field<&SamplerPatchJson::lfo2>(), field<&SamplerPatchJson::filter_env>(),
    field<&SamplerPatchJson::pitch_env>(), field<&SamplerPatchJson::vel_to_cutoff>(Defaulted),
    field<&SamplerPatchJson::tune_semitones>(), field<&SamplerPatchJson::tune_cents>(),
    field<&SamplerPatchJson::vel_track>(), field<&SamplerPatchJson::drive>(),
    field<&SamplerPatchJson::region_start>(), field<&SamplerPatchJson::region_end>(),
    field<&SamplerPatchJson::reverse>(), field<&SamplerPatchJson::loop_mode>(),
    field<&SamplerPatchJson::vel_to_start>(), field<&SamplerPatchJson::loop_start>(),
    field<&SamplerPatchJson::loop_end>(), field<&SamplerPatchJson::loop_xfade>(),
    field<&SamplerPatchJson::exclusive_group>(), field<&SamplerPatchJson::zones>());

// An array longer than its record: the framework words this as "N elements
// in sequence"; patches read "fewer elements in array".
template <class Schema, class R>
core::ReadStatus read_checked(const Schema& schema, core::BufferedValue&& value, R& out) {
  // Only a list that is too long stops here; a shorter one goes on to the schema. Three elements
  // for the two-field pitch envelope give "invalid length 3, expected fewer elements in array".
  if (value.kind() == core::ValueKind::List && value.as_list().size() > schema.fields.size()) {
    return core::read_fail("invalid length " + std::to_string(value.as_list().size()) +
                           ", expected fewer elements in array");
  }
  return schema.read(std::move(value), out);
}

// Numbers whose 32-bit form is not finite count as not given.
void finite_or_default(float& v, float fallback) noexcept {
  // The largest float is about 3.4e38, so 1e39 arrives as infinity and is replaced; NaN is caught
  // too.
  if (!std::isfinite(v)) v = fallback;
}
void finite_or_absent(std::optional<float>& v) noexcept {
  if (v && !std::isfinite(*v)) v.reset();
}

// The members are listed by hand, so a new float in any of these records needs its own entry here
// or it skips the check.
void drop_non_finite(SamplerPatchJson& p) noexcept {
  // These three fallbacks repeat the initialisers in SamplerPatchJson. Change both together, or a
  // missing release and an overflowed one will differ.
  finite_or_default(p.release, 0.08F);
  finite_or_default(p.gain, 1.0F);
  finite_or_default(p.vel_to_cutoff, 0.0F);
  // The list holds pointers, so a reset reaches the patch and not a copy.
  for (auto* v : {&p.attack, &p.hold, &p.decay, &p.sustain, &p.tune_semitones, &p.tune_cents, &p.vel_track,
                  &p.drive, &p.region_start, &p.region_end, &p.vel_to_start, &p.loop_start, &p.loop_end,
                  &p.loop_xfade}) {
    finite_or_absent(*v);
  }
  if (p.filter) {
    // A fresh record supplies the fallbacks, so they follow the struct: a cutoff of 1e39 becomes
    // 8000.
    const FilterJson d{};
    finite_or_default(p.filter->cutoff, d.cutoff);
    finite_or_default(p.filter->resonance, d.resonance);
    finite_or_default(p.filter->env_amount, d.env_amount);
    finite_or_default(p.filter->drive, d.drive);
  }
  for (auto* lfo : {&p.lfo, &p.lfo2}) {
    // An LFO that was not given stays absent; the sweep creates none.
    if (!*lfo) continue;
    const LfoJson d{};
    finite_or_default((*lfo)->rate, d.rate);
    finite_or_default((*lfo)->depth, d.depth);
  }
  if (p.filter_env) {
    for (float* v : {&p.filter_env->attack, &p.filter_env->decay, &p.filter_env->sustain, &p.filter_env->release,
                     &p.filter_env->amount}) {
      finite_or_default(*v, 0.0F);
    }
  }
  if (p.pitch_env) {
    finite_or_default(p.pitch_env->amount, 0.0F);
    finite_or_default(p.pitch_env->decay, 0.0F);
  }
  if (p.zones) {
    for (ZoneJson& z : *p.zones) {
      for (auto* v : {&z.gain, &z.xfade_vel, &z.region_start, &z.region_end}) finite_or_absent(*v);
    }
  }
}

}  // namespace

// Nested records, found by the framework's optional and list readers.
core::ReadStatus read_value(core::BufferedValue&& value, FilterJson& out) {
  // These overloads stand outside the unnamed namespace because argument-dependent lookup searches
  // the record's own namespace and ignores the implicit using-directive of an unnamed one.
  return read_checked(filter_schema, std::move(value), out);
}
core::ReadStatus read_value(core::BufferedValue&& value, LfoJson& out) {
  return read_checked(lfo_schema, std::move(value), out);
}
core::ReadStatus read_value(core::BufferedValue&& value, FilterEnvJson& out) {
  return read_checked(filter_env_schema, std::move(value), out);
}
core::ReadStatus read_value(core::BufferedValue&& value, PitchEnvJson& out) {
  return read_checked(pitch_env_schema, std::move(value), out);
}
core::ReadStatus read_value(core::BufferedValue&& value, ZoneJson& out) {
  return read_checked(zone_schema, std::move(value), out);
}

core::Result<SamplerPatchJson> read_sampler_patch_json(const nlohmann::json& value) {
  SamplerPatchJson patch;
  if (auto st = read_checked(patch_schema, core::buffered_view(value), patch); !st) {
    // Only the message is passed on; the partly filled patch is dropped.
    return core::fail(st.error().message);
  }
  drop_non_finite(patch);
  return patch;
}

}  // namespace kv::audio
