// VST3 modules for the inspection tests. One source, one bundle per
// KV_PROBE_VST3 value:
//   1 no factory: the module exports no GetPluginFactory
//   2 plain factory: a factory without IPluginFactory2
//   3 instrument: IPluginFactory2 whose classes are an effect, an
//     instrument controller (not an audio module) and an instrument
//   4 effects: IPluginFactory2 with one audio module "Fx|Delay"
#include <cstring>
#include <iterator>

#include "plugins/vst3_abi.hpp"

using namespace kv::plugins::vst3abi;

namespace {

// A TUID parameter decays to a pointer, so the length can't be checked here; the caller must
// supply 16 readable bytes.
bool same(const char* iid, const TUIDArray& want) { return std::memcmp(iid, want.data(), 16) == 0; }

struct ClassEntry {
  const char* category;
  const char* name;
  const char* subcategories;
};

#if KV_PROBE_VST3 == 3
// The order matters: a reader must pass over the effect at index 0 and the controller at index 1,
// whose subcategory says Instrument though its category is not an audio module. The real
// instrument is at index 2, and its token has spaces around it, so splitting "Synth| Instrument "
// at the bar leaves " Instrument ", which equals the plain word only after trimming.
constexpr ClassEntry kClasses[] = {{"Audio Module Class", "Probe Delay", "Fx|Delay"},
                                   {"Component Controller Class", "Probe Synth UI", "Instrument"},
                                   {"Audio Module Class", "Probe Synth", "Synth| Instrument "}};
#else
constexpr ClassEntry kClasses[] = {{"Audio Module Class", "Probe Delay", "Fx|Delay"}};
#endif

class Factory final : public IPluginFactory2 {
 public:
  // In variant 2 the first operand of `second` is false, so a request for IPluginFactory2 gets
  // kNoInterface although the class implements it. A caller then has only the getClassInfo path,
  // which carries no subcategories.
  tresult queryInterface(const TUID iid, void** obj) override {
    const bool second = KV_PROBE_VST3 != 2 && same(iid, kIidIPluginFactory2);
    if (same(iid, kIidFUnknown) || same(iid, kIidIPluginFactory) || second) {
      *obj = static_cast<IPluginFactory2*>(this);
      return kResultOk;
    }
    *obj = nullptr;
    return kNoInterface;
  }
  // The counts are constant because the one instance has static storage, so a release must not
  // destroy it.
  std::uint32_t addRef() override { return 1; }
  std::uint32_t release() override { return 1; }
  tresult getFactoryInfo(PFactoryInfo* info) override {
    std::memset(info, 0, sizeof *info);
    return kResultOk;
  }
  std::int32_t countClasses() override { return static_cast<std::int32_t>(std::size(kClasses)); }
  // Zeroing first leaves unset fields empty. strcpy checks no bounds, so strings added to kClasses
  // must fit the fields of the info structures.
  tresult getClassInfo(std::int32_t index, PClassInfo* info) override {
    if (index < 0 || index >= countClasses()) return kResultFalse;
    std::memset(info, 0, sizeof *info);
    std::strcpy(info->category, kClasses[index].category);
    std::strcpy(info->name, kClasses[index].name);
    return kResultOk;
  }
  tresult getClassInfo2(std::int32_t index, PClassInfo2* info) override {
    if (index < 0 || index >= countClasses()) return kResultFalse;
    std::memset(info, 0, sizeof *info);
    std::strcpy(info->category, kClasses[index].category);
    std::strcpy(info->name, kClasses[index].name);
    std::strcpy(info->subCategories, kClasses[index].subcategories);
    return kResultOk;
  }
  tresult createInstance(FIDString, FIDString, void** obj) override {
    *obj = nullptr;
    return kResultFalse;
  }
};
Factory g_factory;

}  // namespace

extern "C" {
#if KV_PROBE_VST3 != 1
__attribute__((visibility("default"))) IPluginFactory* GetPluginFactory() { return &g_factory; }
#else
// This export lets the module build and load while a lookup of GetPluginFactory finds nothing. The
// call also keeps g_factory in use in this variant.
__attribute__((visibility("default"))) int kv_probe_no_factory() { return g_factory.countClasses(); }
#endif
}
