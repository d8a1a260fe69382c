// VST3 hosting against the declarations and the test bundles: interface ids
// and result codes of the Linux form, bundle resolution, module entry once,
// the host objects, and the instances through the host thread's commands.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "test_plugin_dirs.hpp"
#include "audio/engine/rt_guard.hpp"
#include "audio/mixer/track_strip.hpp"
#include "plugins/plugin_call_runner.hpp"
#include "plugins/plugin_crash_signal.hpp"
#include "plugins/plugin_host_commands.hpp"
#include "plugins/quarantine.hpp"
#include "plugins/vst3_host.hpp"
#include "../support/plugin_call_time.hpp"

namespace kv::audio {
namespace {

namespace fs = std::filesystem;
using namespace plugins::vst3abi;

std::string bundle(const char* name) { return std::string(KV_TEST_VST3_DIR) + "/" + name + ".vst3"; }
// Gives the path of the shared object inside the bundle, with the architecture folder fixed at
// compile time. module_of("KvGain") on x86-64 ends in KvGain.vst3/Contents/x86_64-linux/KvGain.so,
// the layout that BundleResolution below expects of the host.
std::string module_of(const char* name) {
#if defined(__aarch64__)
  const char* arch = "aarch64-linux";
#else
  const char* arch = "x86_64-linux";
#endif
  return bundle(name) + "/Contents/" + arch + "/" + name + ".so";
}

// Returned by value from kv_vst3_probe across the module boundary, so field order and types must
// match the declaration on the fixture's side; a change here alone would shift what is read. The
// counters run for the life of the process, which is why the tests compare a reading before with
// one after.
struct Probe {
  int entries;
  int activations;
  int terminates;
  int connects;
  int disconnects;
  int states_to_controller;
  double last_processed_gain;
  // The last three fields describe how the controller read the component's state: the position it
  // began at, how many bytes it got and the first eight of them. The state round trip below checks
  // them as 0, 8 and the bytes of a double.
  std::int64_t controller_start;
  std::size_t controller_bytes;
  unsigned char controller_first[8];
};
// The fixture's own record of what it saw (same module the host loaded; a
// module not loaded yet is opened here and reports nothing seen, since ctest
// runs each test in a process of its own).
Probe probe(const char* name) {
  // For a module the host has loaded, dlopen hands back the same copy with one more reference, so
  // the counters read here are the ones the host's instances moved. The dlclose below drops just
  // that reference, and the result is already a copy by then.
  void* handle = dlopen(module_of(name).c_str(), RTLD_NOW | RTLD_LOCAL);
  EXPECT_NE(handle, nullptr);
  auto fn = reinterpret_cast<Probe (*)()>(dlsym(handle, "kv_vst3_probe"));
  Probe p = fn();
  dlclose(handle);
  return p;
}

// ---- The Linux form ----

// The published text form of an id: four 32-bit words in hexadecimal.
TUIDArray from_text(const char* text) {
  // Each %8x takes one word, and the count of 4 returned by sscanf shows that no word failed to
  // parse. The words stay zero if parsing stops early.
  unsigned w[4] = {};
  EXPECT_EQ(std::sscanf(text, "%8x-%8x-%8x-%8x", &w[0], &w[1], &w[2], &w[3]), 4);
  TUIDArray out{};
  for (int i = 0; i < 4; ++i) {
    // Takes the word apart from its top byte down, whatever the byte order of the machine. For
    // E831FF31, b = 0 shifts by 24 and gives E8, and b = 3 shifts by 0 and gives 31.
    for (int b = 0; b < 4; ++b) out[i * 4 + b] = static_cast<unsigned char>(w[i] >> (24 - 8 * b));
  }
  return out;
}

// Compares each constant with its text form as whole 16-byte arrays. A wrong id would not stop the
// build: queryInterface would just answer that the interface is not there.
TEST(Vst3Abi, InterfaceIdsAreTheFourWordsMostSignificantByteFirst) {
  const struct {
    const char* name;
    const char* text;
    const TUIDArray& ours;
  } table[] = {
      {"FUnknown", "00000000-00000000-C0000000-00000046", kIidFUnknown},
      {"IPluginFactory", "7A4D811C-52114A1F-AED9D2EE-0B43BF9F", kIidIPluginFactory},
      {"IPluginFactory2", "0007B650-F24B4C0B-A464EDB9-F00B2ABB", kIidIPluginFactory2},
      {"IComponent", "E831FF31-F2D54301-928EBBEE-25697802", kIidIComponent},
      {"IAudioProcessor", "42043F99-B7DA453C-A569E79D-9AAEC33D", kIidIAudioProcessor},
      {"IEditController", "DCD7BBE3-7742448D-A874AACC-979C759E", kIidIEditController},
      {"IConnectionPoint", "70A4156F-6E6E4026-989148BF-AA60D8D1", kIidIConnectionPoint},
      {"IComponentHandler", "93A0BEA3-0BD045DB-8E890B0C-C1E46AC6", kIidIComponentHandler},
      {"IHostApplication", "58E595CC-DB2D4969-8B6AAF8C-36A664E5", kIidIHostApplication},
      {"IBStream", "C3BF6EA2-30994752-9B6BF990-1EE33E9B", kIidIBStream},
      {"IMessage", "936F033B-C6C047DB-BB0882F8-13C1E613", kIidIMessage},
      {"IAttributeList", "1E5F0AEB-CC7F4533-A2544011-38AD5EE4", kIidIAttributeList},
      {"IParameterChanges", "A4779663-0BB64A56-B44384A8-466FEB9D", kIidIParameterChanges},
      {"IParamValueQueue", "01263A18-ED074F6F-98C9D356-4686F9BA", kIidIParamValueQueue},
      {"IEventList", "3A2C4214-346349FE-B2C4F397-B9695A44", kIidIEventList},
      {"IPlugView", "5BC32507-D06049EA-A6151B52-2B755B29", kIidIPlugView},
      {"IPlugFrame", "367FAF01-AFA94693-8D4DA2A0-ED0882A3", kIidIPlugFrame},
  };
  for (const auto& row : table) EXPECT_EQ(from_text(row.text), row.ours) << row.name;
  // The first word's most significant byte comes first (not COM order).
  EXPECT_EQ(kIidIComponent[0], 0xE8);
  EXPECT_EQ(kIidIComponent[3], 0x31);
  // Byte 4 opens the second word, F2D54301, so this line also catches an order that is right in
  // the first word and swapped in the next.
  EXPECT_EQ(kIidIComponent[4], 0xF2);
}

// Plug-ins return these as plain integers over the binary interface, so the values matter and not
// just the names. kResultOk and kResultTrue are both 0, so a test against either accepts the
// other.
TEST(Vst3Abi, ResultCodes) {
  const std::pair<tresult, int> table[] = {{kNoInterface, -1},   {kResultOk, 0},       {kResultTrue, 0},
                                           {kResultFalse, 1},    {kInvalidArgument, 2}, {kNotImplemented, 3},
                                           {kInternalError, 4},  {kNotInitialized, 5},  {kOutOfMemory, 6}};
  for (const auto& [code, value] : table) EXPECT_EQ(code, value);
}

// ---- Bundles and modules ----

TEST(Vst3Module, BundleResolution) {
  // The process id in the name keeps tests that run at the same time out of each other's folders;
  // the remove_all that follows clears what an earlier process with the same id may have left.
  const fs::path root = fs::temp_directory_path() / ("kv-vst3-resolve-" + std::to_string(::getpid()));
  fs::remove_all(root);
  // Creates the parent folders and a one-byte file. The content is no loadable library, so the
  // table below holds only as long as resolution looks at paths and does not try to open the
  // binary.
  auto touch = [](const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
  };
#if defined(__aarch64__)
  const char* arch = "aarch64-linux";
#else
  const char* arch = "x86_64-linux";
#endif
  touch(root / "Gain.vst3" / "Contents" / arch / "Gain.so");
  touch(root / "Other.vst3" / "Contents" / arch / "Renamed.so");
  touch(root / "Win.vst3" / "Contents" / "x86_64-win" / "Win.vst3");
  touch(root / "plain.so");
  // An empty expect means that no binary is found. The inner file has to carry the bundle's own
  // stem: Gain.vst3 resolves to Gain.so, while Other.vst3 holding Renamed.so resolves to nothing.
  const struct {
    fs::path path;
    std::optional<std::string> expect;
  } table[] = {
      {root / "Gain.vst3", (root / "Gain.vst3" / "Contents" / arch / "Gain.so").string()},
      {root / "Other.vst3", std::nullopt},   // an inner file with another name
      {root / "Win.vst3", std::nullopt},     // only the Windows form
      {root / "plain.so", (root / "plain.so").string()},  // a file is used as it is
      {root / "missing.vst3", std::nullopt},
  };
  for (const auto& row : table) EXPECT_EQ(plugins::resolve_vst3_binary(row.path.string()), row.expect) << row.path;
  fs::remove_all(root);
}

// Loads one module by two different paths, the bundle and the shared object inside it. The host
// has to see that they are the same module, since its entry function may run once however many
// instances share it.
TEST(Vst3Module, TwoInstancesEnterTheModuleOnce) {
  auto a = plugins::load_vst3(bundle("KvGain"), "", 48000.0, false);
  ASSERT_TRUE(a) << a.error();
  auto b = plugins::load_vst3(module_of("KvGain"), "", 48000.0, false);  // the same module by its file
  ASSERT_TRUE(b) << b.error();
  // Read while both instances are alive: two loads, one entry.
  EXPECT_EQ(probe("KvGain").entries, 1);
  plugins::release_vst3(a->instance, false);
  plugins::release_vst3(b->instance, false);
}

TEST(Vst3Module, RefusedModuleEntryAndMissingBinaryGiveTheirTexts) {
  auto bad = plugins::load_vst3(bundle("KvBadEntry"), "", 48000.0, false);
  ASSERT_FALSE(bad);
  // The text names the resolved shared object and not the bundle that was asked for, since
  // resolution had succeeded and the failure came from the module itself.
  EXPECT_EQ(bad.error(), "load '" + module_of("KvBadEntry") + "': ModuleEntry failed");
  // The bundle folder exists but is empty, so the failure comes from looking inside it. It sits in
  // a parent of its own, which lets the single remove_all at the end take both away.
  const fs::path empty = fs::temp_directory_path() / ("kv-vst3-empty-" + std::to_string(::getpid())) / "None.vst3";
  fs::create_directories(empty);
  auto none = plugins::load_vst3(empty.string(), "", 48000.0, false);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "no VST3 binary found inside '" + empty.string() + "'");
  fs::remove_all(empty.parent_path());
}

// A factory of the test's own: classes as given, with or without
// IPluginFactory2.
class FakeVst3Factory final : public IPluginFactory2 {
 public:
  // The pointers are borrowed. The tests pass string literals, which outlive the factory; text
  // from a temporary string would not.
  struct Class {
    const char* category;
    const char* name;
    const char* subcategories;
  };
  FakeVst3Factory(std::vector<Class> classes, bool has_factory2) : classes_(std::move(classes)), two_(has_factory2) {}
  // Answers to the IPluginFactory id in both setups and to the IPluginFactory2 id just when
  // has_factory2 was given. That is how one class stands in for an older factory: the second
  // interface is compiled in but denied when asked for.
  tresult queryInterface(const TUID iid, void** obj) override {
    const bool one = std::memcmp(iid, kIidIPluginFactory.data(), 16) == 0;
    const bool two = std::memcmp(iid, kIidIPluginFactory2.data(), 16) == 0;
    if (one || (two && two_)) {
      *obj = static_cast<IPluginFactory2*>(this);
      return kResultOk;
    }
    return kNoInterface;
  }
  // The tests keep the factory on the stack, so the count is a constant and release must not
  // delete it.
  std::uint32_t addRef() override { return 1; }
  std::uint32_t release() override { return 1; }
  tresult getFactoryInfo(PFactoryInfo*) override { return kResultFalse; }
  std::int32_t countClasses() override { return static_cast<std::int32_t>(classes_.size()); }
  tresult getClassInfo(std::int32_t i, PClassInfo* info) override {
    // Clears the whole record first, so fields not set below read as zero and not as whatever the
    // caller had there.
    std::memset(info, 0, sizeof *info);
    // Gives each class a distinct id that is not all zeros: class 0 gets 1 in the first byte,
    // class 2 gets 3.
    info->cid[0] = static_cast<char>(i + 1);
    std::strncpy(info->category, classes_[static_cast<std::size_t>(i)].category, 32);
    std::strncpy(info->name, classes_[static_cast<std::size_t>(i)].name, 64);
    return kResultOk;
  }
  // Choosing a class has to work from the class records alone, because an instance cannot be made
  // here.
  tresult createInstance(FIDString, FIDString, void**) override { return kResultFalse; }
  // Fills in the subcategories and leaves name and category empty, so a chooser that took the name
  // from this record would get an empty one. The names expected below have to come from
  // getClassInfo.
  tresult getClassInfo2(std::int32_t i, PClassInfo2* info) override {
    std::memset(info, 0, sizeof *info);
    std::strncpy(info->subCategories, classes_[static_cast<std::size_t>(i)].subcategories, 128);
    return kResultOk;
  }

 private:
  std::vector<Class> classes_;
  bool two_;
};

// Runs the chooser over one list in which an effect comes first, then a controller, then an
// instrument. The controller must not be picked, and the instrument is recognised although its
// subcategory is in lower case with spaces around it.
TEST(Vst3Module, ClassChoice) {
  const std::vector<FakeVst3Factory::Class> fx_then_synth = {{"Audio Module Class", "Delay", "Fx|Delay"},
                                                         {"Component Controller Class", "Ctl", ""},
                                                         {"Audio Module Class", "Synth", " instrument |Synth"}};
  // The order of precedence is an exact name, then the wanted kind, then the first audio class. In
  // the third row the name Delay wins although an instrument is wanted, and is_instrument comes
  // back false, so the caller can still tell that the kind does not match.
  const struct {
    const char* what;
    bool factory2;
    const char* plugin_id;
    bool want_instrument;
    const char* chosen;
    bool is_instrument;
  } table[] = {
      {"the wanted kind", true, "", true, "Synth", true},
      {"an effect wanted", true, "", false, "Delay", false},
      {"a name wins over the kind", true, "Delay", true, "Delay", false},
      {"without factory 2 every class is an effect", false, "", true, "Delay", false},
      {"an unknown name falls back to the kind", true, "Nothing", true, "Synth", true},
  };
  for (const auto& row : table) {
    FakeVst3Factory factory(fx_then_synth, row.factory2);
    const auto choice = plugins::choose_vst3_class(factory, row.plugin_id, row.want_instrument);
    ASSERT_TRUE(choice) << row.what;
    EXPECT_EQ(choice->name, row.chosen) << row.what;
    EXPECT_EQ(choice->is_instrument, row.is_instrument) << row.what;
  }
  // A factory with nothing but a controller gives an empty choice, not the controller as a last
  // resort.
  FakeVst3Factory controllers_only({{"Component Controller Class", "Ctl", ""}}, true);
  EXPECT_FALSE(plugins::choose_vst3_class(controllers_only, "", false));
}

// Checks the UTF-16 to UTF-8 conversion. The pair D83C DFB9 makes one code point: 0x10000 + (0x3C
// << 10) + 0x3B9 = 0x1F3B9, four bytes in UTF-8. A surrogate without its partner becomes the
// replacement character, and the text after it is still converted.
TEST(Vst3Module, String128Texts) {
  const struct {
    std::u16string units;
    std::string text;
  } table[] = {
      {u"Gain", "Gain"},
      {u"D\u00e9lai \u2192", "D\xc3\xa9lai \xe2\x86\x92"},
      {std::u16string(1, char16_t(0xD83C)) + char16_t(0xDFB9), "\xf0\x9f\x8e\xb9"},  // a surrogate pair
      {std::u16string(1, char16_t(0xDC00)) + u"x", "\xef\xbf\xbdx"},  // a lone low surrogate
  };
  for (const auto& row : table) {
    // Zeroed first, so the units copied in are followed by the NUL that ends the text.
    String128 s{};
    std::copy(row.units.begin(), row.units.end(), s);
    EXPECT_EQ(plugins::string128_to_string(s), row.text);
  }
  // With every unit in use there is no terminator, and the conversion has to stop at the end of
  // the array by its own count.
  String128 full;
  std::fill_n(full, 128, u'a');  // no NUL: 128 units
  EXPECT_EQ(plugins::string128_to_string(full), std::string(128, 'a'));
}

// ---- Host objects ----

TEST(Vst3HostObjects, StreamReadWriteSeekAndItsBound) {
  // The stream starts with one reference, which the release at the end of the test gives back. The
  // bytes reference taken below points into the stream and must not be used after that.
  plugins::Vst3Stream* stream = plugins::make_vst3_stream();
  IBStream* s = plugins::vst3_stream_interface(stream);
  std::int64_t pos = -1;
  // Seeking beyond the end is allowed and does not grow the stream. The write that follows does:
  // the gap of 10 bytes is filled with zeros and 4 bytes come after it, 14 in all.
  EXPECT_EQ(s->seek(10, kIBSeekSet, &pos), kResultOk);
  EXPECT_EQ(pos, 10);
  char four[4] = {1, 2, 3, 4};
  std::int32_t done = 0;
  EXPECT_EQ(s->write(four, 4, &done), kResultOk);
  EXPECT_EQ(done, 4);
  const auto& bytes = plugins::vst3_stream_bytes(stream);
  ASSERT_EQ(bytes.size(), 14u);
  EXPECT_EQ(bytes[0], 0);
  EXPECT_EQ(bytes[13], 4);
  // A target before the start is moved to 0 and still counts as success; the caller learns the
  // real position from pos.
  EXPECT_EQ(s->seek(-5, kIBSeekSet, &pos), kResultOk);
  EXPECT_EQ(pos, 0);
  EXPECT_EQ(s->seek(0, kIBSeekEnd, &pos), kResultOk);
  char out[4] = {};
  EXPECT_EQ(s->read(out, 4, &done), kResultOk);
  EXPECT_EQ(done, 0);  // past the end: nothing, and still ok
  // A seek or write past 1 GiB is refused rather than filled with zeros.
  EXPECT_EQ(s->seek(std::int64_t{1} << 62, kIBSeekSet, &pos), kResultFalse);
  // The position itself is within the bound, so the seek succeeds, but four bytes from there would
  // end 2 past the limit. The write is refused as a whole, not cut to the 2 bytes that fit, and
  // the size stays 14.
  EXPECT_EQ(s->seek(plugins::kVst3StreamLimit - 2, kIBSeekSet, &pos), kResultOk);
  EXPECT_EQ(s->write(four, 4, &done), kResultFalse);
  EXPECT_EQ(plugins::vst3_stream_bytes(stream).size(), 14u);
  s->release();
}

TEST(Vst3HostObjects, HostContextNameAndCreatedObjects) {
  IHostApplication* host = plugins::vst3_host_context();
  String128 name;
  // Filled with a visible character, so the zero found at index 127 must have been written by
  // getName and was not there by chance.
  std::fill_n(name, 128, u'x');
  ASSERT_EQ(host->getName(name), kResultOk);
  EXPECT_EQ(plugins::string128_to_string(name), "Korvel");
  EXPECT_EQ(name[127], 0);
  TUID cid;
  std::memcpy(cid, kIidIAttributeList.data(), 16);
  void* made = nullptr;
  ASSERT_EQ(host->createInstance(cid, cid, &made), kResultOk);
  auto* list = static_cast<IAttributeList*>(made);
  EXPECT_EQ(list->setString("name", u"abc"), kResultOk);
  // The size passed to getString is in bytes: 4 bytes hold two units, so "abc" is cut to "a" and
  // its terminator. Had 4 been taken as units, the call would have written past this array.
  char16_t two[2] = {u'q', u'q'};
  EXPECT_EQ(list->getString("name", two, 4), kResultOk);
  EXPECT_EQ(two[0], u'a');
  EXPECT_EQ(two[1], 0);
  // The attribute exists as a string. Asking for it as an integer fails and does not convert, and
  // the null key on the next line is refused in the same way.
  std::int64_t i = 0;
  EXPECT_EQ(list->getInt("name", i), kResultFalse);  // another type
  EXPECT_EQ(list->setInt(nullptr, 1), kResultFalse);
  list->release();
  // The host makes objects of its own kinds for a plug-in, not plug-in parts, so a request for a
  // component has to fail with a result code.
  std::memcpy(cid, kIidIComponent.data(), 16);
  EXPECT_EQ(host->createInstance(cid, cid, &made), kResultFalse);
  host->release();
}

// Covers the step between the queue that any thread pushes to and what a process call is given:
// fill_rt empties the queue into one value queue for each parameter id.
TEST(Vst3HostObjects, ParameterChangesOnePointPerIdAndAtMost128Ids) {
  plugins::ParamQueue queue(plugins::kVst3ParamQueueCapacity);
  plugins::Vst3ParamChanges changes;
  EXPECT_EQ(changes.fill_rt(queue), nullptr);  // nothing pending
  // Two changes of one id before a block collapse into a single point at offset 0 with the later
  // value, 0.75; the 0.25 is not played.
  plugins::push_param_change(queue, {5, 0.25});
  plugins::push_param_change(queue, {5, 0.75});
  IParameterChanges* c = changes.fill_rt(queue);
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(c->getParameterCount(), 1);
  IParamValueQueue* q = c->getParameterData(0);
  ASSERT_EQ(q->getPointCount(), 1);
  // Starts at -1, so the 0 checked below must have come from getPoint.
  std::int32_t offset = -1;
  double v = 0.0;
  ASSERT_EQ(q->getPoint(0, offset, v), kResultOk);
  EXPECT_EQ(offset, 0);
  EXPECT_EQ(v, 0.75);
  EXPECT_EQ(c->getParameterData(1), nullptr);
  // 130 distinct ids against room for 128. The multiplier spreads the ids out, so a table that
  // took the id for an index would show up. The first 128 keep their order of arrival: entry 2 has
  // id 1954.
  for (std::uint32_t id = 0; id < 130; ++id) plugins::push_param_change(queue, {id * 977u, 0.5});
  c = changes.fill_rt(queue);
  ASSERT_EQ(c->getParameterCount(), 128);
  for (std::int32_t i = 0; i < 128; ++i) EXPECT_EQ(c->getParameterData(i)->getParameterId(), i * 977u);
}

TEST(Vst3HostObjects, ComponentHandlerDropsTheOldestOfAFullQueue) {
  // The handler is given shared pointers to both queues, and the test keeps its own, so it can
  // look at what the handler pushed.
  auto params = std::make_shared<plugins::ParamQueue>(plugins::kVst3ParamQueueCapacity);
  auto feedback = std::make_shared<plugins::FeedbackRing>(plugins::kVst3FeedbackCapacity);
  IComponentHandler* h = plugins::make_vst3_component_handler(params, feedback);
  // 512 entries fill the queue to its last place, with ids 0 to 511 in order, so the next push has
  // to drop something.
  for (std::uint32_t i = 0; i < 512; ++i) plugins::push_param_change(*params, {i, 0.0});
  // One edit goes two ways: into the parameter queue for the processor and into the feedback ring
  // for the client. It succeeds on a full queue because the newest value is worth more than the
  // oldest.
  EXPECT_EQ(h->performEdit(999, 0.5), kResultOk);
  EXPECT_EQ(params->try_pop()->param_id, 1u);  // 0 made room
  const auto edit = feedback->try_pop();
  ASSERT_TRUE(edit);
  EXPECT_EQ(edit->kind, plugins::PluginFeedbackKind::ParamEdit);
  EXPECT_EQ(edit->param_id, 999u);
  h->release();
}

// Three events more than the capacity: the list stays at its capacity, the extra ones are counted
// and not stored, and no push fails loudly. Reads outside 0 to count - 1 are refused with a result
// code.
TEST(Vst3HostObjects, EventListHoldsTheWorstBlockAndCountsTheRest) {
  plugins::Vst3EventList list;
  Event e{};
  for (std::size_t i = 0; i < plugins::kVst3EventCapacity + 3; ++i) list.push(e);
  EXPECT_EQ(list.getEventCount(), static_cast<std::int32_t>(plugins::kVst3EventCapacity));
  EXPECT_EQ(list.dropped(), 3u);
  EXPECT_EQ(list.getEvent(-1, e), kResultFalse);
  EXPECT_EQ(list.getEvent(list.getEventCount(), e), kResultFalse);
}

// ---- Instances through the host thread's commands ----

struct Vst3Harness {
  // Plays the parts around the plug-in host: the registries are the host's own state, and the
  // outputs are where it delivers audio sides and events. The callbacks set in the constructor
  // capture this, so a harness must stay where it was built and not be copied or moved.
  plugins::PluginHostRegistries registries;
  plugins::PluginHostOutputs outputs;
  std::map<std::pair<std::string, std::string>, Owned<plugins::PluginInsert>> inserts;
  std::map<std::string, Owned<plugins::PluginInstrument>> instruments;
  std::vector<nlohmann::json> events;

  Vst3Harness() {
    // Anything the host derives from LOCALAPPDATA lands in a folder of this process and not in the
    // user's own data.
    const auto data = fs::temp_directory_path() / ("kv-vst3-host-test-" + std::to_string(::getpid()));
    fs::create_directories(data);
    ::setenv("LOCALAPPDATA", data.c_str(), 1);
    // Stands in for the audio engine: what the host hands over is stored under its track and
    // instance. Assigning over an earlier entry destroys the old audio side right here, so raw
    // pointers taken from the map are stale after a reattach.
    outputs.install_insert = [this](plugins::InsertInstall i) { inserts[{i.track_id, i.instance_id}] = std::move(i.insert); };
    outputs.install_instrument = [this](plugins::InstrumentInstall i) { instruments[i.track_id] = std::move(i.instrument); };
    outputs.send_event = [this](std::string text) { events.push_back(nlohmann::json::parse(text)); };
    outputs.mark_latency_dirty = [] { return true; };
  }
  // The body runs before the members are destroyed, so the callbacks can still write into the maps
  // and the event list while the plug-ins are being released.
  ~Vst3Harness() { plugins::release_all_plugins(registries, outputs); }
  void run(plugins::PluginHostCommand c) { plugins::handle_plugin_host_command(registries, c, outputs); }
  // Searches from the newest event back, so a test sees the latest answer of a kind. The pointer
  // leads into the vector and goes stale as soon as another event is appended. Null means that no
  // such event came.
  const nlohmann::json* last(const char* name) const {
    for (auto it = events.rbegin(); it != events.rend(); ++it) {
      if (it->at("event") == name) return &*it;
    }
    return nullptr;
  }
  // Looks up the one insert that command() addresses. A missing entry is created empty, so the
  // result is then null. Call it again after anything that may reattach the audio side.
  plugins::PluginInsert* insert() { return inserts[{"t1", "fx1"}].get(); }
};

// Fills in the same track and instance for each command, so a load, a parameter change and an
// unload built here all meet the same plug-in. The path stays empty for commands that act on what
// is already loaded.
plugins::PluginHostCommand command(plugins::PluginHostKind kind, const std::string& path = {}) {
  plugins::PluginHostCommand c;
  c.kind = kind;
  c.sample_rate = 48000.0;
  c.track = "t1";
  c.instance_id = "fx1";
  c.path = path;
  return c;
}

// One block through the insert, in place. A block that went without its
// call (a call that missed its deadline on a loaded machine, one withdrawn
// before a runner took it, or a block passed dry while an earlier late call
// was still out) is dry by design, so it is played again from the same
// input: what is measured is the plug-in's answer, not the scheduler's.
// Each try first waits until no late call is still out: while one is, a
// block passes dry without a call of its own.
void play_settled(plugins::PluginInsert& insert, std::vector<float>& l, std::vector<float>& r) {
  // The same process-wide pool that the inserts use, so the count of outstanding calls and the dry
  // counter below also cover calls from other inserts of the test.
  plugins::PluginCallPool& pool = plugins::ensure_plugin_call_pool();
  // process works in place, so the input has to be kept to offer a further try the same signal.
  const std::vector<float> in_l = l, in_r = r;
  for (int attempt = 0;; ++attempt) {
    // The limit turns a call that never returns into a failed test instead of a test that never
    // ends.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (plugins::plugin_calls_outstanding(pool) != 0 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // ASSERT leaves just this function, and it requires a void return, which is why the result
    // goes back through the caller's buffers.
    ASSERT_EQ(plugins::plugin_calls_outstanding(pool), 0U) << "a late call never came back";
    // Comparing the counter before and after tells a dry block from a plug-in that happens to
    // return its input unchanged; the samples alone could not.
    const std::uint64_t before = plugins::plugin_dry_blocks();
    insert.process(l.data(), r.data(), static_cast<std::uint32_t>(l.size()));
    if (plugins::plugin_dry_blocks() == before) return;
    ASSERT_LT(attempt, 1000) << "every block went without its call";
    l = in_l;
    r = in_r;
  }
}

// One block of a constant signal through the insert; the left output.
float through(plugins::PluginInsert& insert, float in, std::uint32_t frames = 64) {
  std::vector<float> l(frames, in), r(frames, in);
  play_settled(insert, l, r);
  // The last frame stands for the block: the input is constant, and both sides are given the same
  // value, so they have to come out equal.
  EXPECT_EQ(l.back(), r.back());
  return l.back();
}

TEST(Vst3Instances, GainInsertLoadsSoundsListsAndRoundTripsItsState) {
  Vst3Harness h;
  // Taken before the load, so the differences below cover just what loading this one insert did.
  const Probe before = probe("KvGain");
  h.run(command(plugins::PluginHostKind::LoadVst3Insert, bundle("KvGain")));
  const auto* loaded = h.last("PLUGIN_LOADED");
  ASSERT_NE(loaded, nullptr);
  ASSERT_EQ(loaded->at("ok"), true) << loaded->dump();
  EXPECT_EQ(loaded->at("format"), "VST3");
  EXPECT_EQ(loaded->at("plugin_id"), "KV Gain");
  ASSERT_NE(h.insert(), nullptr);
  // Separate controller: joined both ways and given the component's state.
  const Probe after = probe("KvGain");
  // Two calls, because the component is told about the controller and the controller about the
  // component.
  EXPECT_EQ(after.connects - before.connects, 2);
  EXPECT_EQ(after.states_to_controller - before.states_to_controller, 1);
  EXPECT_FLOAT_EQ(through(*h.insert(), 0.5F), 0.5F);

  auto set = command(plugins::PluginHostKind::SetParam);
  set.param_id = 0;
  set.value = 0.5;
  // The command does not touch the processor itself: the value waits in the parameter queue and
  // goes along with the next process call.
  h.run(set);
  EXPECT_FLOAT_EQ(through(*h.insert(), 0.5F), 0.25F);  // from the next block on

  h.run(command(plugins::PluginHostKind::GetParams));
  const auto* params = h.last("PLUGIN_PARAMS");
  ASSERT_NE(params, nullptr);
  ASSERT_EQ(params->at("params").size(), 3u);
  const auto& gain = params->at("params")[0];
  EXPECT_EQ(gain.at("name"), "Gain");
  EXPECT_EQ(gain.at("value"), 0.5);
  EXPECT_EQ(gain.at("min"), 0.0);
  EXPECT_EQ(gain.at("max"), 1.0);
  EXPECT_EQ(gain.at("default"), 1.0);

  // Saved while the gain is 0.5. The change to 0.125 that follows gives the restore something to
  // undo, so a restore that did nothing could not pass.
  h.run(command(plugins::PluginHostKind::SaveState));
  const auto* state = h.last("PLUGIN_STATE");
  ASSERT_NE(state, nullptr);
  set.value = 0.125;
  h.run(set);
  EXPECT_FLOAT_EQ(through(*h.insert(), 1.0F), 0.125F);
  auto restore = command(plugins::PluginHostKind::LoadState);
  // The fixture's state is a single double, so it can be built here by hand; the base64 check
  // below shows that the saved state is the same 8 bytes. On a little-endian machine 0.5 is six
  // zero bytes, then E0 and 3F.
  const double half = 0.5;
  restore.state.resize(8);
  std::memcpy(restore.state.data(), &half, 8);
  EXPECT_EQ(state->at("state"), "AAAAAAAA4D8=");  // the same 8 bytes, base64
  // Proves that the last event read below was sent by the restore and is not left over from an
  // earlier request.
  const std::size_t events_before = h.events.size();
  h.run(restore);
  EXPECT_FLOAT_EQ(through(*h.insert(), 1.0F), 0.5F);
  const Probe restored = probe("KvGain");
  EXPECT_EQ(restored.controller_start, 0);  // the controller reads from offset 0
  ASSERT_EQ(restored.controller_bytes, 8u);
  EXPECT_EQ(std::memcmp(restored.controller_first, &half, 8), 0);
  ASSERT_GT(h.events.size(), events_before);
  EXPECT_EQ(h.events.back().at("params")[0].at("value"), 0.5);  // the controller followed
}

// Gain runs from 0 to 1. 7.0 is clamped to 1.0, so 0.5 comes out as 0.5; -3.0 is clamped to 0.0,
// so the block is silent.
TEST(Vst3Instances, FrontEndValuesAreClampedAndNonFiniteDropped) {
  Vst3Harness h;
  h.run(command(plugins::PluginHostKind::LoadVst3Insert, bundle("KvGain")));
  ASSERT_NE(h.insert(), nullptr);
  auto set = command(plugins::PluginHostKind::SetParam);
  set.param_id = 0;
  set.value = 7.0;
  h.run(set);
  EXPECT_FLOAT_EQ(through(*h.insert(), 0.5F), 0.5F);
  set.value = std::nan("");
  h.run(set);
  set.value = -3.0;
  h.run(set);
  EXPECT_FLOAT_EQ(through(*h.insert(), 0.5F), 0.0F);
}

TEST(Vst3Instances, EditsFromThePluginReachTheClientAndTheProcessor) {
  Vst3Harness h;
  h.run(command(plugins::PluginHostKind::LoadVst3Insert, bundle("KvGain")));
  ASSERT_NE(h.insert(), nullptr);
  // RTLD_NOLOAD opens the module only if it is already in memory, so the edit reaches the instance
  // the host loaded and not a fresh copy.
  void* handle = dlopen(module_of("KvGain").c_str(), RTLD_NOW | RTLD_NOLOAD);
  auto edit = reinterpret_cast<void (*)(std::uint32_t, double)>(dlsym(handle, "kv_vst3_edit"));
  // The edit comes from a thread other than the host's, and the join makes sure it is finished
  // before the block is played.
  std::thread([&] { edit(0, 0.25); }).join();
  dlclose(handle);
  // Checked before the reports are drained: the processor gets the edit through its own queue,
  // without the host thread having to run in between.
  EXPECT_FLOAT_EQ(through(*h.insert(), 1.0F), 0.25F);
  (void)plugins::drain_plugin_reports(h.registries, h.outputs, 0.0);
  std::vector<std::string> names;
  for (const auto& e : h.events) {
    const std::string name = e.at("event");
    // The trailing underscore leaves out PLUGIN_PARAMS, so what remains is the gesture and its
    // edit in the order they were reported.
    if (name.starts_with("PLUGIN_PARAM_")) names.push_back(name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"PLUGIN_PARAM_GESTURE_BEGIN", "PLUGIN_PARAM_EDIT",
                                             "PLUGIN_PARAM_GESTURE_END"}));
  EXPECT_EQ(h.last("PLUGIN_PARAM_EDIT")->at("value"), 0.25);
}

TEST(Vst3Instances, LatencyRestartReactivatesAndReattaches) {
  Vst3Harness h;
  h.run(command(plugins::PluginHostKind::LoadVst3Insert, bundle("KvGain")));
  ASSERT_NE(h.insert(), nullptr);
  // Read after the load, which has activations of its own; the restart must add exactly one.
  const int activations = probe("KvGain").activations;
  auto set = command(plugins::PluginHostKind::SetParam);
  // Parameter 1 of the fixture sets its latency: 0.5 makes it 500 samples and has the plug-in ask
  // for a restart. The block that plays in the new value is not needed for that, since the request
  // is already there when the reports are drained.
  set.param_id = 1;
  set.value = 0.5;
  h.run(set);
  (void)plugins::drain_plugin_reports(h.registries, h.outputs, 0.0);
  const auto* changed = h.last("PLUGIN_LATENCY_CHANGED");
  ASSERT_NE(changed, nullptr);
  EXPECT_EQ(changed->at("latency_samples"), 500.0);
  // The host deals with a latency restart itself, so the client hears of the new latency and not
  // of the request too.
  EXPECT_EQ(h.last("PLUGIN_RESTART_REQUESTED"), nullptr);
  EXPECT_EQ(probe("KvGain").activations, activations + 1);
  ASSERT_NE(h.insert(), nullptr);  // a new audio side is attached
  EXPECT_EQ(h.insert()->latency_samples(), 500u);
  // It sounds again, delayed by the latency it now reports.
  std::vector<float> l(1024, 0.0F), r(1024, 0.0F);
  // A single impulse shows the delay exactly: put in at frame 0, it has to come out at frame 500
  // with zeros everywhere else. 1024 frames leave room for it within one block.
  l[0] = r[0] = 0.5F;
  play_settled(*h.insert(), l, r);
  for (std::size_t i = 0; i < l.size(); ++i) ASSERT_EQ(l[i], i == 500 ? 0.5F : 0.0F) << i;
}

TEST(Vst3Instances, OtherRestartFlagsAreOnlyReported) {
  Vst3Harness h;
  h.run(command(plugins::PluginHostKind::LoadVst3Insert, bundle("KvGain")));
  plugins::PluginInsert* before = h.insert();
  ASSERT_NE(before, nullptr);
  // Put straight into the ring that the plug-in's own requests go through, which tests the host's
  // answer to a flag the fixture does not have to raise itself.
  plugins::PluginFeedbackEvent restart{plugins::PluginFeedbackKind::RestartRequested, 0, 0.0, 0, kParamValuesChanged};
  ASSERT_TRUE(h.registries.vst3_inserts.begin()->second.feedback->try_push(restart));
  (void)plugins::drain_plugin_reports(h.registries, h.outputs, 0.0);
  const auto* requested = h.last("PLUGIN_RESTART_REQUESTED");
  ASSERT_NE(requested, nullptr);
  EXPECT_EQ(requested->at("flags"), 4.0);
  EXPECT_EQ(requested->at("format"), "VST3");
  EXPECT_EQ(h.last("PLUGIN_LATENCY_CHANGED"), nullptr);
  // The same pointer means that the audio side was not replaced, so sound is not interrupted for a
  // flag the host merely passes on.
  EXPECT_EQ(h.insert(), before);  // not detached
}

TEST(Vst3Instances, SynthListsItsBusesAndSoundsOnEachOfThem) {
  Vst3Harness h;
  // Every call is waited for: the one block below must sound.
  testing::TestCallTime time(plugins::ensure_plugin_call_pool());
  h.run(command(plugins::PluginHostKind::LoadVst3Instrument, bundle("KvSynth")));
  const auto* loaded = h.last("INSTRUMENT_LOADED");
  ASSERT_NE(loaded, nullptr);
  ASSERT_EQ(loaded->at("ok"), true) << loaded->dump();
  // One entry for each bus in the order the plug-in declares them. The index is the one aux_output
  // takes below, where bus 0 is the main output.
  std::vector<int> channels;
  for (const auto& b : loaded->at("output_buses")) channels.push_back(b.at("channels"));
  EXPECT_EQ(channels, (std::vector<int>{2, 1, 2}));
  EXPECT_EQ(loaded->at("output_buses")[1].at("name"), "Mono Aux");
  plugins::PluginInstrument* synth = h.instruments["t1"].get();
  ASSERT_NE(synth, nullptr);
  std::vector<float> l(256, 0.0F), r(256, 0.0F);
  // The fields used here are the frame within the block, the pitch, the velocity, the channel and
  // 1 for on or 0 for off. This is note 69 at frame 0 on channel 0.
  plugins::PluginMidiEvent on{0, 0.0F, 69, 100, 0, 1};
  synth->process(l.data(), r.data(), 256, &on, 1);
  float peak = 0.0F;
  for (std::size_t i = 0; i < l.size(); ++i) {
    peak = std::max(peak, std::fabs(l[i]));
    EXPECT_EQ(l[i], r[i]);
  }
  EXPECT_NEAR(peak, 0.25F, 0.01F);
  const auto mono = synth->aux_output(1, 256);
  ASSERT_TRUE(mono);
  // Compares the pointers and not the samples: a mono bus is not copied, its one buffer is handed
  // out for both sides.
  EXPECT_EQ(mono->left, mono->right);  // the mono bus on both sides
  EXPECT_EQ(mono->left[100], l[100]);
  ASSERT_TRUE(synth->aux_output(2, 256));
  // Bus 0 is what process already wrote into l and r, so it is not given out as an aux output.
  // Index 3 is one past the last of the three buses.
  EXPECT_FALSE(synth->aux_output(0, 256));
  EXPECT_FALSE(synth->aux_output(3, 256));
}

// The note events the synth saw in one block: (type, channel, pitch).
struct Vst3SeenNote {
  int type;
  int channel;
  int pitch;
  // Lets gtest compare whole vectors of notes, which checks count, order and content in one step.
  bool operator==(const Vst3SeenNote&) const = default;
};

// One block through the synth, played again (with the same events) until
// the plug-in has seen it: a block that meets a late call still running is
// skipped whole, its events included.
std::vector<Vst3SeenNote> vst3_synth_block(plugins::PluginInstrument& synth, const plugins::PluginMidiEvent* events, std::size_t count) {
  void* handle = dlopen(module_of("KvSynth").c_str(), RTLD_NOW | RTLD_LOCAL);
  EXPECT_NE(handle, nullptr);
  // The fixture writes up to the given number of triples, stores how many notes the last block had
  // in n and returns how many blocks it has seen. With a maximum of 0 it is used as a plain
  // counter.
  auto seen = reinterpret_cast<int (*)(int*, int, int*)>(dlsym(handle, "kv_vst3_synth_blocks"));
  // Room for 512 notes of three integers each, well above the 128 note-offs that a release of
  // every pitch would send.
  std::vector<int> raw(3 * 512);
  int n = 0;
  std::vector<float> l(128, 0.0F), r(128, 0.0F);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  bool done = false;
  while (!done && std::chrono::steady_clock::now() < until) {
    const int before = seen(raw.data(), 0, &n);
    synth.process(l.data(), r.data(), 128, events, count);
    // A call can finish after process has already returned, so the block count is watched for a
    // while before the block is played again.
    const auto wait_until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!done && std::chrono::steady_clock::now() < wait_until) {
      done = seen(raw.data(), 0, &n) > before;
      if (!done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  // Not an ASSERT, because this function returns a value; on a timeout it goes on with whatever
  // the last block left.
  EXPECT_TRUE(done) << "the synth never saw the block";
  (void)seen(raw.data(), 512, &n);
  dlclose(handle);
  std::vector<Vst3SeenNote> out;
  for (int i = 0; i < std::min(n, 512); ++i) out.push_back({raw[3 * i], raw[3 * i + 1], raw[3 * i + 2]});
  // More notes than the buffer holds are padded with empty ones up to n, so a comparison of sizes
  // fails with the true number.
  if (n > 512) out.resize(static_cast<std::size_t>(n));  // the count still tells
  return out;
}

// All notes off releases what is held, on its own channel (0 included),
// and nothing else: 128 note-offs in one block overflow the event buffer
// of some instruments, which then ignore the notes that follow.
TEST(Vst3Instances, AllNotesOffReleasesOnlyTheHeldNotes) {
  Vst3Harness h;
  // Every call is waited for: a block withdrawn before a runner took it
  // hands its events on to the next one, and a block played again with the
  // same events would then deliver them twice.
  testing::TestCallTime time(plugins::ensure_plugin_call_pool());
  h.run(command(plugins::PluginHostKind::LoadVst3Instrument, bundle("KvSynth")));
  plugins::PluginInstrument* synth = h.instruments["t1"].get();
  ASSERT_NE(synth, nullptr);
  // 60 and 64 on channel 0, 67 on channel 3; 64 is released again.
  const plugins::PluginMidiEvent notes[] = {
      {0, 0.0F, 60, 100, 0, 1}, {0, 0.0F, 64, 100, 0, 1}, {0, 0.0F, 67, 100, 3, 1}, {5, 0.0F, 64, 0, 0, 0}};
  // Three note-ons and one note-off, so four events; afterwards 60 on channel 0 and 67 on channel
  // 3 are held.
  EXPECT_EQ(vst3_synth_block(*synth, notes, 4).size(), 4U);
  // Only a request: the note-offs travel with the next block, which is why a block without any
  // events of its own is played to collect them.
  synth->all_notes_off();
  EXPECT_EQ(vst3_synth_block(*synth, nullptr, 0), (std::vector<Vst3SeenNote>{{kNoteOffEvent, 0, 60}, {kNoteOffEvent, 3, 67}}));
  // Nothing held: the next request sends nothing; a note that follows is
  // delivered as it came.
  synth->all_notes_off();
  const plugins::PluginMidiEvent next{2, 0.0F, 72, 90, 0, 1};
  // Exactly one event: the earlier release has cleared the record of held notes, so neither 60 nor
  // 67 is released a second time in front of the new note.
  EXPECT_EQ(vst3_synth_block(*synth, &next, 1), (std::vector<Vst3SeenNote>{{kNoteOnEvent, 0, 72}}));
}

// The refusal arrives as an ordinary PLUGIN_LOADED event with ok set to false. It carries a short
// reason for programs to test and a text for the user that names the plug-in and says where it
// belongs.
TEST(Vst3Instances, InstrumentOnAnInsertIsRefusedWithItsReason) {
  Vst3Harness h;
  h.run(command(plugins::PluginHostKind::LoadVst3Insert, bundle("KvSynth")));
  const auto* loaded = h.last("PLUGIN_LOADED");
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(loaded->at("ok"), false);
  EXPECT_EQ(loaded->at("reason"), "instrument_on_insert");
  EXPECT_EQ(loaded->at("error"),
            "'KV Synth' (VST3) is an instrument, not an effect — load it in the track's instrument slot");
}

TEST(Vst3Instances, MonoOnlyEffectGetsTheMidAndARefusedHandlerKeepsItsParams) {
  Vst3Harness h;
  h.run(command(plugins::PluginHostKind::LoadVst3Insert, bundle("KvMono")));
  ASSERT_NE(h.insert(), nullptr);
  h.run(command(plugins::PluginHostKind::GetParams));
  ASSERT_EQ(h.last("PLUGIN_PARAMS")->at("params").size(), 1u);
  EXPECT_EQ(h.last("PLUGIN_PARAMS")->at("params")[0].at("name"), "Gain");
  // Different values on the two sides make the downmix visible: (0.5 + 0.25) / 2 = 0.375, and the
  // mono result goes back to both sides. One side alone, or a plain sum of 0.75, would not match.
  std::vector<float> l(64, 0.5F), r(64, 0.25F);
  play_settled(*h.insert(), l, r);
  EXPECT_FLOAT_EQ(l[10], 0.375F);
  EXPECT_FLOAT_EQ(r[10], 0.375F);
}

// Each row puts the fixture into a mode through its parameter and plays one block with 0.5 on the
// left and 0.25 on the right. In the rows marked dry the input comes back unchanged, so a plug-in
// that fails does not silence the track.
TEST(Vst3Instances, OutputTableOnASixChannelBus) {
  Vst3Harness h;
  h.run(command(plugins::PluginHostKind::LoadVst3Insert, bundle("KvFaults")));
  ASSERT_NE(h.insert(), nullptr);
  const struct {
    int mode;
    const char* what;
    // Four frames are enough: in mode 1 the first three hold the bad samples and the fourth a good
    // one, which shows that samples are replaced one by one and the block is not thrown away.
    float want_l[4];
    float want_r[4];
  } table[] = {
      {0, "all six channels written", {0.5F, 0.5F, 0.5F, 0.5F}, {0.25F, 0.25F, 0.25F, 0.25F}},
      {1, "NaN, inf, out of bound become 0", {0.0F, 0.0F, 0.0F, 0.5F}, {0.0F, 0.0F, 0.0F, 0.5F}},
      {2, "nothing written: dry", {0.5F, 0.5F, 0.5F, 0.5F}, {0.25F, 0.25F, 0.25F, 0.25F}},
      {3, "left only feeds both sides", {0.125F, 0.125F, 0.125F, 0.125F}, {0.125F, 0.125F, 0.125F, 0.125F}},
      {4, "a failed call: dry", {0.5F, 0.5F, 0.5F, 0.5F}, {0.25F, 0.25F, 0.25F, 0.25F}},
  };
  for (const auto& row : table) {
    auto set = command(plugins::PluginHostKind::SetParam);
    set.param_id = 0;
    // Parameter values run from 0 to 1, so the mode travels in tenths: mode 3 is sent as 0.3.
    set.value = row.mode / 10.0;
    h.run(set);
    std::vector<float> l(64, 0.5F), r(64, 0.25F);
    play_settled(*h.insert(), l, r);
    for (int i = 0; i < 4; ++i) {
      // Exact comparison is right here, since the expected values are binary fractions that pass
      // through without rounding.
      EXPECT_EQ(l[i], row.want_l[i]) << row.what << " " << i;
      EXPECT_EQ(r[i], row.want_r[i]) << row.what << " " << i;
    }
  }
}

// A symbol of a test bundle's module (opened again: it stays loaded).
template <class Fn>
Fn bundle_symbol(const char* name, const char* symbol) {
  // Unlike probe(), this keeps its reference: the function returned below points into the module
  // and must stay valid after the instance is unloaded.
  void* handle = dlopen(module_of(name).c_str(), RTLD_NOW | RTLD_LOCAL);
  EXPECT_NE(handle, nullptr);
  auto fn = reinterpret_cast<Fn>(dlsym(handle, symbol));
  EXPECT_NE(fn, nullptr) << symbol;
  return fn;
}

// Queues a mode for the fixture in the same tenths as the table above. Nothing happens until the
// next block carries it into the plug-in.
plugins::PluginHostCommand faults_mode(int mode) {
  auto set = command(plugins::PluginHostKind::SetParam);
  set.param_id = 0;
  set.value = mode / 10.0;
  return set;
}

TEST(Vst3Instances, ABusLayoutRestartReReadsTheBusesBeforeReattaching) {
  Vst3Harness h;
  h.run(command(plugins::PluginHostKind::LoadVst3Insert, bundle("KvFaults")));
  ASSERT_NE(h.insert(), nullptr);
  // Reports how many channels the plug-in was given in its latest block, which shows the layout
  // the host's audio side is really using.
  auto channels = bundle_symbol<int (*)()>("KvFaults", "kv_vst3_faults_channels");
  h.run(faults_mode(7));
  // In this block the plug-in narrows its buses to stereo and asks for a
  // restart with the bus-layout flag. Its call is waited for, so the
  // request is there before the reports are drained.
  std::vector<float> l(64, 0.5F), r(64, 0.25F);
  {
    testing::TestCallTime time(plugins::ensure_plugin_call_pool());
    h.insert()->process(l.data(), r.data(), 64);
  }
  // Still 6: the buses were narrowed during this block, and the host keeps the layout it attached
  // with until the restart has been dealt with.
  EXPECT_EQ(channels(), 6);
  const int activations = probe("KvFaults").activations;
  (void)plugins::drain_plugin_reports(h.registries, h.outputs, 0.0);
  EXPECT_EQ(probe("KvFaults").activations, activations + 1);
  const auto* requested = h.last("PLUGIN_RESTART_REQUESTED");
  ASSERT_NE(requested, nullptr);
  // A bus-layout restart is acted on and also reported to the client, unlike a latency restart. No
  // latency event comes with it, because the latency is the same as before.
  EXPECT_EQ(requested->at("flags"), static_cast<double>(kIoChanged));
  EXPECT_EQ(h.last("PLUGIN_LATENCY_CHANGED"), nullptr);
  // The new audio side gives the two channels the plug-in now declares.
  ASSERT_NE(h.insert(), nullptr);
  // The first block was processed in place, so the input has to be laid down again. The insert is
  // looked up anew as well, since the restart replaced it.
  std::fill(l.begin(), l.end(), 0.5F);
  std::fill(r.begin(), r.end(), 0.25F);
  play_settled(*h.insert(), l, r);
  EXPECT_EQ(channels(), 2);
  EXPECT_EQ(l[10], 0.5F);
  EXPECT_EQ(r[10], 0.25F);
}

TEST(Vst3Instances, AHangingInsertIsCutOffAutoBypassedAndLeakedOnUnload) {
  Vst3Harness h;
  h.run(command(plugins::PluginHostKind::LoadVst3Insert, bundle("KvFaults")));
  ASSERT_NE(h.insert(), nullptr);
  auto release = bundle_symbol<void (*)(int)>("KvFaults", "kv_vst3_release_hang");
  auto returns = bundle_symbol<int (*)()>("KvFaults", "kv_vst3_hang_returns");
  auto entries = bundle_symbol<int (*)()>("KvFaults", "kv_vst3_hang_entries");
  // Arms the hang: until release(1) is called, a process call in mode 5 stays blocked inside the
  // plug-in.
  release(0);
  // Entries and returns are counted apart, so the test can tell a call that is stuck inside from
  // one that was never made.
  const int returned_before = returns();
  const int entered_before = entries();
  h.run(faults_mode(5));
  InsertSlot slot;
  slot.id = "fx1";
  // The slot now owns the audio side and the harness entry is null, so the test decides when that
  // side lets go of the instance.
  slot.instance = std::move(h.inserts[{"t1", "fx1"}]);
  testing::TestCallTime time(plugins::ensure_plugin_call_pool());
  std::vector<float> l(128, 0.5F), r(128, 0.25F);
  std::uint32_t bypassed = 0;
  // Plays one block through the strip's own insert path and checks one frame for the dry signal.
  // It refills the buffers first, because they are processed in place.
  const auto block = [&] {
    std::fill(l.begin(), l.end(), 0.5F);
    std::fill(r.begin(), r.end(), 0.25F);
    process_insert_slot_rt(slot, l.data(), r.data(), 128, InsertRun{}, 128.0 / 48000.0, bypassed);
    EXPECT_EQ(l[7], 0.5F);
    EXPECT_EQ(r[7], 0.25F);
  };
  {
    // The block's deadline passes while the plug-in is inside its call.
    auto late = time.advance_when([&] { return entries() > entered_before; }, std::chrono::milliseconds(3));
    // The clock moves on by 3 ms once the call has been entered, which is longer than the block
    // itself: 128 / 48000 is about 2.67 ms. late has to stay alive across this call, hence the
    // braces.
    block();
  }
  EXPECT_FALSE(slot.instance->hung()) << "late is not yet hung";
  // Late, then judged hung as the clock runs on: every block passes dry
  // meanwhile, and none calls the plug-in again.
  EXPECT_TRUE(time.advance_until([&] {
    block();
    return slot.auto_bypassed;
  })) << "a call blocked for good is judged hung";
  // One entry in all those blocks: a second call into an instance that is still busy would block
  // another thread as well.
  EXPECT_EQ(entries(), entered_before + 1);
  EXPECT_EQ(returns(), returned_before) << "judged while the call was still blocked";
  EXPECT_TRUE(slot.instance->hung());
  // Counted once, at the moment the slot is bypassed, and not again for the blocks that follow.
  EXPECT_EQ(bypassed, 1U);
  // Unloading answers at once: the hung instance is leaked (never
  // terminated), not waited for (the call is still blocked when the unload
  // is through).
  slot.instance.reset();
  // Read after the slot has dropped its share, so the unload is not held up by an audio side still
  // attached. What remains is the blocked call itself.
  const int terminated = probe("KvFaults").terminates;
  h.run(command(plugins::PluginHostKind::UnloadInsert));
  EXPECT_EQ(returns(), returned_before);
  EXPECT_EQ(probe("KvFaults").terminates, terminated);
  const auto* unloaded = h.last("PLUGIN_UNLOADED");
  ASSERT_NE(unloaded, nullptr);
  EXPECT_EQ(unloaded->at("ok"), true);
  // Lets the blocked call go, and the loop waits for it to come out, so no thread is still inside
  // the module when the test ends.
  release(1);
  const auto wait_start = std::chrono::steady_clock::now();
  while (returns() == returned_before && std::chrono::steady_clock::now() - wait_start < std::chrono::seconds(30)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_GT(returns(), returned_before);
}

TEST(Vst3Instances, TheRenderingMarkerNamesAVst3Insert) {
  Vst3Harness h;
  h.run(command(plugins::PluginHostKind::LoadVst3Insert, bundle("KvGain")));
  // The marker lies beside the quarantine list, in the temporary data folder that the harness has
  // set up.
  const auto marker = plugins::quarantine_file_path().replace_filename("plugin-rendering.json");
  // Carried from one call to the next, so the second call knows what the first one left on disk.
  plugins::RenderMarker state;
  // The audio side is known by a hash of track and instance. The host looks it up in its
  // registries and writes the path and format that belong to it.
  plugins::pass_render_marker(h.registries, plugins::insert_identity_hash("t1", "fx1"), state);
  std::ifstream in(marker, std::ios::binary);
  // The extra parentheses around the first iterator keep the line from being read as a function
  // declaration.
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, plugins::plugin_crash_marker_text(bundle("KvGain"), "VST3"));
  // A hash of 0 means that no plug-in is being rendered, and the marker has to go; one left behind
  // would name a plug-in that is no longer at work.
  plugins::pass_render_marker(h.registries, 0, state);
  EXPECT_FALSE(fs::exists(marker));
}

TEST(Vst3RealTime, BlocksAllocateNothingOnTheAudioSide) {
  // Without the guard the loop would run and prove nothing, so the test is skipped and not
  // reported as passed.
  if (!rt_guard_enabled()) GTEST_SKIP() << "allocation guard not built";
  Vst3Harness h;
  // Four instances of one module on the same track, told apart by their instance ids. They are run
  // one after another on the same buffers, like a chain of inserts.
  for (const char* id : {"a", "b", "c", "d"}) {
    auto load = command(plugins::PluginHostKind::LoadVst3Insert, bundle("KvGain"));
    load.instance_id = id;
    h.run(load);
    ASSERT_NE((h.inserts[{"t1", id}].get()), nullptr) << id;
  }
  h.run(command(plugins::PluginHostKind::LoadVst3Instrument, bundle("KvSynth")));
  plugins::PluginInstrument* synth = h.instruments["t1"].get();
  ASSERT_NE(synth, nullptr);
  auto set = command(plugins::PluginHostKind::SetParam);
  set.instance_id = "a";
  std::vector<float> l(128, 0.1F), r(128, 0.1F);
  const plugins::PluginMidiEvent notes[2] = {{3, 0.0F, 60, 100, 0, 1}, {90, 25.0F, 64, 100, 2, 1}};
  std::vector<plugins::PluginInsert*> inserts;
  // The pointers are gathered before the loop, because a lookup by string key can allocate and
  // would then be caught by the guard instead of the code under test.
  for (const char* id : {"a", "b", "c", "d"}) inserts.push_back(h.inserts[std::pair<std::string, std::string>("t1", id)].get());
  for (int block = 0; block < 10000; ++block) {
    if (block % 100 == 0) {
      // Called for blocks 0, 100, 200 and so on, so the value alternates between 0 and 0.5 and the
      // inserts have real parameter changes to take up.
      set.value = (block % 200) / 200.0;
      h.run(set);  // the host side, off the guard
    }
    // Covers the rest of this pass and ends with it, so the command above, which may allocate,
    // runs outside.
    RtGuardScope guard;
    for (plugins::PluginInsert* insert : inserts) {
      insert->set_midi_events(notes, 2);
      insert->process(l.data(), r.data(), 128);
    }
    // Two notes in each fiftieth block and none in the others, so both the empty and the filled
    // event path run under the guard.
    synth->process(l.data(), r.data(), 128, notes, block % 50 == 0 ? 2 : 0);
    if (block % 1000 == 500) synth->all_notes_off();
  }
  // The loop has no expectations of its own: the guard is the check, and getting here is the
  // result.
  SUCCEED();
}

TEST(Vst3Instances, SingleComponentTeardownTerminatesOnceWithoutConnections) {
  const Probe before = probe("KvMono");
  {
    // The inner scope ends the harness before the second reading. Its destructor releases all
    // plug-ins once more after the unload, so an instance terminated twice would show up in the
    // count.
    Vst3Harness h;
    h.run(command(plugins::PluginHostKind::LoadVst3Insert, bundle("KvMono")));
    ASSERT_NE(h.insert(), nullptr);
    h.run(command(plugins::PluginHostKind::UnloadInsert));
  }
  const Probe after = probe("KvMono");
  // Component and controller are one object here, so there is one terminate and nothing to
  // connect. Treating them as two would end the same object twice.
  EXPECT_EQ(after.terminates - before.terminates, 1);
  EXPECT_EQ(after.connects - before.connects, 0);
  EXPECT_EQ(after.disconnects - before.disconnects, 0);
}

TEST(Vst3Instances, AnAudioSideThatNeverLetsGoLeaksTheInstanceUntouched) {
  auto loaded = plugins::load_vst3(bundle("KvGain"), "", 48000.0, false);
  ASSERT_TRUE(loaded) << loaded.error();
  // A second owner that keeps the instance alive, in the place of an audio side still in use.
  const std::shared_ptr<plugins::Vst3Instance> audio_side = loaded->instance;  // never dropped in time
  const Probe before = probe("KvGain");
  const auto t0 = std::chrono::steady_clock::now();
  // Waits for the other owner and then gives up, which makes this test take at least five seconds.
  plugins::release_vst3(loaded->instance, false);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  EXPECT_EQ(loaded->instance, nullptr);  // the host side goes on without it
  const Probe after = probe("KvGain");
  // The instance may still be in use on the audio side, so it is neither terminated nor
  // disconnected; leaking it is the lesser harm.
  EXPECT_EQ(after.terminates, before.terminates);
  EXPECT_EQ(after.disconnects, before.disconnects);
  EXPECT_TRUE(audio_side->running);  // still active and processing
}

TEST(Vst3Instances, SeparateControllerTeardownDisconnectsBothWays) {
  Probe before{};
  {
    Vst3Harness h;
    h.run(command(plugins::PluginHostKind::LoadVst3Insert, bundle("KvGain")));
    ASSERT_NE(h.insert(), nullptr);
    // Read after the load, so the differences cover the teardown alone. before is declared outside
    // the scope to outlive the harness.
    before = probe("KvGain");
    h.run(command(plugins::PluginHostKind::UnloadInsert));
  }
  const Probe after = probe("KvGain");
  // The counterpart of the two connects at load: each side is told to let go of the other.
  EXPECT_EQ(after.disconnects - before.disconnects, 2);
  EXPECT_EQ(after.terminates - before.terminates, 2);  // controller and component
}

}  // namespace
}  // namespace kv::audio
