/*
 * Turns a plug-in path into a usable class and supplies the objects a VST3 plug-in calls back
 * into. The loading path runs in order: the path resolves to a binary, the binary is loaded
 * through a process-wide cache under a mutex, its factory is fetched, and one audio class is
 * chosen from it. Objects built on HostObject live by their reference count, while the event list
 * and parameter changes ignore counting and belong to whoever holds them. Those two are refilled
 * for each block from storage of fixed size, so the plug-in reads them through borrowed pointers.
 */
#include "plugins/plugin_text.hpp"
#include "plugins/vst3_host.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <variant>

#include <fmt/format.h>

#include "core/util/utf8.hpp"

namespace kv::plugins {

using namespace vst3abi;

namespace {

// Compares all 16 bytes. A null id matches nothing, so the callers refuse it without reading
// through it.
bool vst3_host_same_iid(const TUID a, const TUIDArray& b) { return a != nullptr && std::memcmp(a, b.data(), 16) == 0; }

#if defined(__aarch64__)
constexpr const char* kArchFolder = "aarch64-linux";
#else
constexpr const char* kArchFolder = "x86_64-linux";
#endif

// A host object: a strong count and one interface. Freed at its last
// release.
template <class Interface, const TUIDArray& Iid>
class HostObject : public Interface {
 public:
  tresult queryInterface(const TUID iid, void** obj) override {
    if (obj == nullptr) return kInvalidArgument;
    // Every object answers for the base interface and for its own. The pointer handed out carries
    // a reference the caller must release.
    if (vst3_host_same_iid(iid, kIidFUnknown) || vst3_host_same_iid(iid, Iid)) {
      addRef();
      *obj = static_cast<Interface*>(this);
      return kResultOk;
    }
    return kNoInterface;
  }
  std::uint32_t addRef() override { return refs_.fetch_add(1) + 1; }
  std::uint32_t release() override {
    // fetch_sub returns the count before the subtraction, so a count of 1 gives 0 here. The result
    // is kept in a local because the members are gone after the delete.
    const std::uint32_t left = refs_.fetch_sub(1) - 1;
    if (left == 0) delete this;
    return left;
  }

 protected:
  HostObject() = default;
  // Virtual because release deletes through this base, and the derived members must be destroyed
  // too.
  virtual ~HostObject() = default;

 private:
  // Starts at 1 for the creator, so a freshly made object is handed out without a further addRef.
  std::atomic<std::uint32_t> refs_{1};
};

// ---- Attribute list and message ----

class AttributeList final : public HostObject<IAttributeList, kIidIAttributeList> {
 public:
  tresult setInt(const char* id, std::int64_t value) override { return put(id, value); }
  tresult getInt(const char* id, std::int64_t& value) override { return take(id, value); }
  tresult setFloat(const char* id, double value) override { return put(id, value); }
  tresult getFloat(const char* id, double& value) override { return take(id, value); }
  tresult setString(const char* id, const char16_t* string) override {
    if (string == nullptr) return kResultFalse;
    std::u16string s;
    for (const char16_t* p = string; *p != 0; ++p) {
      // Counts the unit about to be added and the closing NUL, two bytes each. With a limit of
      // 67108864 bytes, at most 33554431 units plus the NUL are stored.
      if ((s.size() + 2) * 2 > kVst3AttributeLimit) return kResultFalse;
      s.push_back(*p);
    }
    s.push_back(0);
    return put(id, std::move(s));
  }
  tresult getString(const char* id, char16_t* string, std::uint32_t size) override {
    const auto* v = find<std::u16string>(id);
    if (v == nullptr || string == nullptr || size < 2) return kResultFalse;
    // `size` is in bytes, and the copy is cut to fit. With 8 bytes of room and "Hello" stored, n
    // is 4 and the caller gets "Hel" and a NUL. The stored NUL keeps n at 1 or more, so the index
    // n - 1 below is valid.
    const std::size_t n = std::min<std::size_t>(size / 2, v->size());
    std::copy_n(v->data(), n, string);
    string[n - 1] = 0;
    return kResultOk;
  }
  tresult setBinary(const char* id, const void* data, std::uint32_t size) override {
    if (data == nullptr || size > kVst3AttributeLimit) return kResultFalse;
    const auto* b = static_cast<const std::uint8_t*>(data);
    return put(id, std::vector<std::uint8_t>(b, b + size));
  }
  tresult getBinary(const char* id, const void*& data, std::uint32_t& size) override {
    const auto* v = find<std::vector<std::uint8_t>>(id);
    if (v == nullptr) return kResultFalse;
    // Lends a pointer into the stored value, with no copy. It is good until the same id is set
    // again or the list is freed.
    data = v->data();
    size = static_cast<std::uint32_t>(v->size());
    return kResultOk;
  }

 private:
  using Value = std::variant<std::int64_t, double, std::u16string, std::vector<std::uint8_t>>;
  std::map<std::string, Value> values_;
  // Set only while `put` runs. A setter that overlaps another is refused at once instead of
  // waiting.
  std::atomic<bool> in_use_{false};

  template <class T>
  tresult put(const char* id, T value) {
    // The null test comes first so that a refused id does not leave the flag set, which would
    // block every later `put`.
    if (id == nullptr || in_use_.exchange(true)) return kResultFalse;
    // The key goes through the same conversion as in `find`, so a given id meets its own entry. A
    // new value replaces the old one even when the type differs.
    values_[kv::core::to_valid_utf8(id)] = Value(std::move(value));
    in_use_.store(false);
    return kResultOk;
  }
  template <class T>
  const T* find(const char* id) {
    if (id == nullptr) return nullptr;
    auto it = values_.find(kv::core::to_valid_utf8(id));
    // get_if gives null for a value of another type, so an id set with setInt is not found by
    // getFloat; nothing is converted.
    return it == values_.end() ? nullptr : std::get_if<T>(&it->second);
  }
  template <class T>
  tresult take(const char* id, T& out) {
    const T* v = find<T>(id);
    if (v == nullptr) return kResultFalse;
    out = *v;
    return kResultOk;
  }
};

// Owns one reference to its attribute list. getAttributes lends the pointer without adding a
// reference, so a caller that keeps the list beyond the message must add its own.
class Message final : public HostObject<IMessage, kIidIMessage> {
 public:
  Message() : attributes_(new AttributeList()) {}
  ~Message() override { attributes_->release(); }
  FIDString getMessageID() override { return id_.c_str(); }
  void setMessageID(FIDString id) override {
    if (id == nullptr) return;
    // Scanning one byte past the limit is enough to tell an overlong id from one that just fits.
    // An overlong or null id leaves the previous one in place.
    const std::size_t n = strnlen(id, kVst3AttributeLimit + 1);
    if (n > kVst3AttributeLimit) return;
    id_.assign(id, n);
  }
  IAttributeList* getAttributes() override { return attributes_; }

 private:
  std::string id_;
  AttributeList* attributes_;
};

// ---- Host context ----

class HostContext final : public HostObject<IHostApplication, kIidIHostApplication> {
 public:
  tresult getName(String128 name) override {
    if (name == nullptr) return kResultFalse;
    // Clearing all 128 units first supplies the terminator, since the copy below moves six letters
    // and no NUL.
    std::fill_n(name, 128, u'\0');
    const char16_t product[] = u"Korvel";
    std::copy_n(product, 6, name);
    return kResultOk;
  }
  // The new object leaves with its initial reference, which the caller then owns.
  tresult createInstance(TUID cid, TUID iid, void** obj) override {
    (void)iid;  // the class alone decides
    if (cid == nullptr || obj == nullptr) return kResultFalse;
    if (vst3_host_same_iid(cid, kIidIAttributeList)) {
      *obj = static_cast<IAttributeList*>(new AttributeList());
      return kResultOk;
    }
    if (vst3_host_same_iid(cid, kIidIMessage)) {
      *obj = static_cast<IMessage*>(new Message());
      return kResultOk;
    }
    return kResultFalse;
  }
};

// ---- Component handler ----

class ComponentHandler final : public HostObject<IComponentHandler, kIidIComponentHandler> {
 public:
  ComponentHandler(std::shared_ptr<ParamQueue> params, std::shared_ptr<FeedbackRing> feedback)
      : params_(std::move(params)), feedback_(std::move(feedback)) {}
  tresult beginEdit(ParamID id) override {
    send(PluginFeedbackEvent{PluginFeedbackKind::ParamGestureBegin, id, 0.0, 0, 0});
    return kResultOk;
  }
  tresult performEdit(ParamID id, ParamValue value) override {
    // An edit travels twice: as a change in the parameter queue and as an event in the feedback
    // ring. The gesture calls around it go to the ring alone.
    push_param_change(*params_, PluginParamChange{id, value});
    send(PluginFeedbackEvent{PluginFeedbackKind::ParamEdit, id, value, 0, 0});
    return kResultOk;
  }
  tresult endEdit(ParamID id) override {
    send(PluginFeedbackEvent{PluginFeedbackKind::ParamGestureEnd, id, 0.0, 0, 0});
    return kResultOk;
  }
  tresult restartComponent(std::int32_t flags) override {
    send(PluginFeedbackEvent{PluginFeedbackKind::RestartRequested, 0, 0.0, 0, flags});
    return kResultOk;
  }

 private:
  // The push result is discarded: an event the ring does not take is lost, and the plug-in still
  // gets kResultOk.
  void send(PluginFeedbackEvent e) { (void)feedback_->try_push(e); }
  std::shared_ptr<ParamQueue> params_;
  std::shared_ptr<FeedbackRing> feedback_;
};

// ---- Module cache ----

struct ModuleCache {
  std::mutex mutex;
  // Map nodes do not move when others are added and nothing is erased here, so pointers to the
  // modules stay valid after the lock is released.
  std::map<std::filesystem::path, Vst3Module> modules;
  // Counts each successful load once, including modules that export no ModuleEntry.
  std::size_t entered = 0;
};
ModuleCache& module_cache() {
  static auto* cache = new ModuleCache();  // modules outlive every static destructor
  return *cache;
}

}  // namespace

// ---- Stream ----

struct Vst3Stream final : HostObject<IBStream, kIidIBStream> {
  explicit Vst3Stream(std::vector<std::uint8_t> b) : bytes(std::move(b)) {}
  tresult read(void* buffer, std::int32_t n, std::int32_t* done) override {
    std::int32_t count = 0;
    const auto length = static_cast<std::int64_t>(bytes.size());
    // A seek may have left the position beyond the end. Such a read yields 0 bytes and still
    // succeeds, so callers must look at `done`.
    if (n > 0 && buffer != nullptr && position < length) {
      // Cuts the read to what is left: with 10 bytes, position 7 and n 8, count is 3 and the
      // position becomes 10.
      count = static_cast<std::int32_t>(std::min<std::int64_t>(n, length - position));
      std::memcpy(buffer, bytes.data() + position, static_cast<std::size_t>(count));
      position += count;
    }
    if (done != nullptr) *done = count;
    return kResultOk;
  }
  tresult write(void* buffer, std::int32_t n, std::int32_t* done) override {
    if (n < 1 || buffer == nullptr) {
      if (done != nullptr) *done = 0;
      return kResultOk;
    }
    // A write past the bound would have us fill exabytes of zeros.
    if (position + n > kVst3StreamLimit) return kResultFalse;
    const auto end = static_cast<std::size_t>(position + n);
    // Writing after a seek past the end fills the gap with zeros. With 4 bytes held, position 6
    // and n 2, the size becomes 8 and bytes 4 and 5 are zero.
    if (end > bytes.size()) bytes.resize(end, 0);
    std::memcpy(bytes.data() + position, buffer, static_cast<std::size_t>(n));
    position += n;
    if (done != nullptr) *done = n;
    return kResultOk;
  }
  tresult seek(std::int64_t offset, std::int32_t mode, std::int64_t* result) override {
    // The start of the stream is the base for any mode other than the two tested below.
    std::int64_t base = 0;
    if (mode == kIBSeekCur) base = position;
    if (mode == kIBSeekEnd) base = static_cast<std::int64_t>(bytes.size());
    std::int64_t next = 0;
    // A sum too large for 64 bits becomes INT64_MAX, which the limit test below refuses without
    // moving the position.
    if (__builtin_add_overflow(base, offset, &next)) next = offset > 0 ? INT64_MAX : 0;
    // A seek to before the start lands at 0, for example position 5 with offset -8.
    next = std::max<std::int64_t>(next, 0);
    if (next > kVst3StreamLimit) return kResultFalse;
    position = next;
    if (result != nullptr) *result = position;
    return kResultOk;
  }
  tresult tell(std::int64_t* pos) override {
    if (pos != nullptr) *pos = position;
    return kResultOk;
  }
  std::vector<std::uint8_t> bytes;
  std::int64_t position = 0;
};

Vst3Stream* make_vst3_stream(std::vector<std::uint8_t> bytes) { return new Vst3Stream(std::move(bytes)); }
// Callers see only a forward declaration of the stream, so the conversion to its interface has to
// happen here, where the type is complete.
IBStream* vst3_stream_interface(Vst3Stream* stream) noexcept { return stream; }
// Refers to the live buffer, not a snapshot: later writes show through, and it ends with the
// stream.
const std::vector<std::uint8_t>& vst3_stream_bytes(const Vst3Stream* stream) noexcept { return stream->bytes; }

IComponentHandler* make_vst3_component_handler(std::shared_ptr<ParamQueue> params,
                                               std::shared_ptr<FeedbackRing> feedback) {
  return new ComponentHandler(std::move(params), std::move(feedback));
}
IAttributeList* make_vst3_attribute_list() { return new AttributeList(); }
IMessage* make_vst3_message() { return new Message(); }

IHostApplication* vst3_host_context() {
  // One context per thread, made at the first call. The holder's own reference goes at thread
  // exit, and a plug-in that still holds one keeps the object alive.
  struct Holder {
    HostContext* context = new HostContext();
    ~Holder() { context->release(); }
  };
  thread_local Holder holder;
  holder.context->addRef();
  return holder.context;
}

std::optional<std::string> resolve_vst3_binary(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path p(path);
  const fs::file_status st = fs::status(p, ec);
  if (ec) return std::nullopt;
  if (fs::is_regular_file(st)) return path;
  if (!fs::is_directory(st)) return std::nullopt;
  fs::path bundle = p;
  if (!bundle.has_filename()) bundle = bundle.parent_path();  // a trailing separator
  if (bundle.filename() == "..") return std::nullopt;
  const std::string stem = kv::core::to_valid_utf8(bundle.stem().string());
  // For example, /x/Foo.vst3 gives /x/Foo.vst3/Contents/x86_64-linux/Foo.so on a 64-bit Intel
  // build. The binary must bear the bundle's stem.
  const fs::path candidate = bundle / "Contents" / kArchFolder / (stem + ".so");
  if (fs::is_regular_file(candidate, ec)) return candidate.string();
  return std::nullopt;
}

std::expected<const Vst3Module*, std::string> load_vst3_module(const std::string& module_path) {
  ModuleCache& cache = module_cache();
  // Held through dlopen and ModuleEntry, so two threads asking for the same file cause one load
  // and the second finds the cached entry.
  std::lock_guard lock(cache.mutex);
  std::error_code ec;
  // Resolves links and dots so that different spellings of one file share an entry. If that fails,
  // the path is only tidied as text.
  std::filesystem::path key = std::filesystem::weakly_canonical(module_path, ec);
  if (ec) key = std::filesystem::path(module_path).lexically_normal();
  if (auto it = cache.modules.find(key); it != cache.modules.end()) return &it->second;
  // c_str() would end at the NUL, and dlopen would then open a different file from the one named.
  if (module_path.find('\0') != std::string::npos) {
    return std::unexpected(fmt::format("load '{}': the path holds a NUL character", module_path));
  }
  // RTLD_NOW makes unresolved symbols fail here instead of at a later call. RTLD_LOCAL keeps this
  // module's symbols from serving libraries loaded later.
  void* handle = dlopen(module_path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* err = dlerror();
    return std::unexpected(fmt::format("load '{}': {}", module_path, err != nullptr ? err : "unknown error"));
  }
  // A module without ModuleEntry is accepted as it is. One whose entry returns false is closed and
  // not cached, so a later request tries again.
  if (auto entry = reinterpret_cast<ModuleEntryFn>(dlsym(handle, "ModuleEntry")); entry != nullptr) {
    if (!entry(handle)) {
      dlclose(handle);
      return std::unexpected(fmt::format("load '{}': ModuleEntry failed", module_path));
    }
  }
  ++cache.entered;
  auto [it, inserted] = cache.modules.emplace(key, Vst3Module{handle, module_path});
  (void)inserted;
  return &it->second;
}

std::size_t vst3_modules_entered() {
  ModuleCache& cache = module_cache();
  std::lock_guard lock(cache.mutex);
  return cache.entered;
}

std::expected<IPluginFactory*, std::string> vst3_plugin_factory(const Vst3Module& module, const std::string& path) {
  // Clears any older error, so the text read after a failed lookup belongs to this dlsym.
  dlerror();
  auto get = reinterpret_cast<GetPluginFactoryFn>(dlsym(module.handle, "GetPluginFactory"));
  if (get == nullptr) {
    const char* err = dlerror();
    return std::unexpected(
        fmt::format("no GetPluginFactory in '{}': {}", path, err != nullptr ? err : "symbol not found"));
  }
  IPluginFactory* factory = get();
  if (factory == nullptr) return std::unexpected(fmt::format("'{}' returned a null plugin factory", path));
  return factory;
}

namespace {
// Splits the field at '|' and compares each trimmed piece without regard to case. "Fx| INSTRUMENT
// " matches on its second piece, while "Instruments" does not because it has 11 letters.
bool subcategories_say_instrument(const char* field) {
  // The length is capped at 128 because the field need not hold a NUL.
  const std::string_view all(field, strnlen(field, 128));
  std::size_t start = 0;
  while (start <= all.size()) {
    std::size_t end = all.find('|', start);
    if (end == std::string_view::npos) end = all.size();
    std::string_view piece = all.substr(start, end - start);
    while (!piece.empty() && std::isspace(static_cast<unsigned char>(piece.front()))) piece.remove_prefix(1);
    while (!piece.empty() && std::isspace(static_cast<unsigned char>(piece.back()))) piece.remove_suffix(1);
    if (piece.size() == 10) {
      bool same = true;
      for (std::size_t i = 0; i < 10; ++i) {
        same = same && std::tolower(static_cast<unsigned char>(piece[i])) == "instrument"[i];
      }
      if (same) return true;
    }
    // After the last piece, end equals the size, so start passes it and the loop stops.
    start = end + 1;
  }
  return false;
}
}  // namespace

// Considers audio effect classes only. The first class whose name equals a non-empty `plugin_id`
// wins at once, whatever its kind; otherwise the first of the wanted kind, then the first of any
// kind. The result is empty when there is no such class.
std::optional<Vst3ClassChoice> choose_vst3_class(IPluginFactory& factory, std::string_view plugin_id,
                                                 bool want_instrument) {
  const std::int32_t n = factory.countClasses();
  std::optional<Vst3ClassChoice> wanted;
  std::optional<Vst3ClassChoice> any;
  for (std::int32_t i = 0; i < n; ++i) {
    PClassInfo info{};
    if (factory.getClassInfo(i, &info) != kResultOk) continue;
    if (std::string_view(info.category, strnlen(info.category, 32)) != kVstAudioEffectClass) continue;
    Vst3ClassChoice c;
    c.name = fixed_text(info.name, 64);
    std::memcpy(c.cid.data(), info.cid, 16);
    void* f2 = nullptr;
    // The subcategories come only through the second factory interface. Without it the class
    // counts as not an instrument. The reference this query adds is released below.
    if (factory.queryInterface(reinterpret_cast<const char*>(kIidIPluginFactory2.data()), &f2) == kResultOk &&
        f2 != nullptr) {
      auto* factory2 = static_cast<IPluginFactory2*>(f2);
      PClassInfo2 info2{};
      if (factory2->getClassInfo2(i, &info2) == kResultOk) {
        c.is_instrument = subcategories_say_instrument(info2.subCategories);
      }
      factory2->release();
    }
    if (!plugin_id.empty() && c.name == plugin_id) return c;
    if (!wanted && c.is_instrument == want_instrument) wanted = c;
    if (!any) any = c;
  }
  return wanted ? wanted : any;
}

std::string string128_to_string(const char16_t* units) {
  std::string out;
  std::size_t n = 0;
  while (n < 128 && units[n] != 0) ++n;
  // Appends one code point as one to four UTF-8 bytes. U+00E9 takes the second branch and becomes
  // C3 A9.
  auto put = [&](std::uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  };
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t u = units[i];
    // A high unit joins the low unit after it: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600,
    // and the extra step of i skips the second half. The bound on i + 1 leaves a pair cut off at
    // the end to the next branch.
    if (u >= 0xD800 && u < 0xDC00 && i + 1 < n && units[i + 1] >= 0xDC00 && units[i + 1] < 0xE000) {
      put(0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00u));
      ++i;
    } else if (u >= 0xD800 && u < 0xE000) {
      // A lone half of a pair has no valid UTF-8 form, so the replacement character stands in for
      // it.
      put(0xFFFD);
    } else {
      put(u);
    }
  }
  return out;
}

// ---- Event list ----

Vst3EventList::Vst3EventList() : events_(kVst3EventCapacity) {}

// No reference is added, since counting is a fixed 1 here: the owner must keep the list alive
// while a plug-in uses it.
tresult Vst3EventList::queryInterface(const TUID iid, void** obj) {
  if (obj == nullptr) return kInvalidArgument;
  if (vst3_host_same_iid(iid, kIidFUnknown) || vst3_host_same_iid(iid, kIidIEventList)) {
    *obj = static_cast<IEventList*>(this);
    return kResultOk;
  }
  return kNoInterface;
}

tresult Vst3EventList::getEvent(std::int32_t index, Event& e) {
  // Slots at or past the count may still hold events from earlier blocks, because `clear` resets
  // only the count.
  if (index < 0 || static_cast<std::size_t>(index) >= count_) return kResultFalse;
  e = events_[static_cast<std::size_t>(index)];
  return kResultOk;
}

tresult Vst3EventList::addEvent(Event& e) {
  (void)e;  // a plug-in's output events are not collected
  return kResultOk;
}

void Vst3EventList::push(const Event& e) noexcept {
  // The room is allocated once in the constructor, so a push does not allocate. When full, the new
  // event is dropped and the earlier ones stay; `clear` does not reset the dropped total.
  if (count_ == events_.size()) {
    ++dropped_;
    return;
  }
  events_[count_++] = e;
}

// ---- Parameter changes ----

tresult Vst3ParamQueue::queryInterface(const TUID iid, void** obj) {
  if (obj == nullptr) return kInvalidArgument;
  if (vst3_host_same_iid(iid, kIidFUnknown) || vst3_host_same_iid(iid, kIidIParamValueQueue)) {
    *obj = static_cast<IParamValueQueue*>(this);
    return kResultOk;
  }
  return kNoInterface;
}

tresult Vst3ParamQueue::getPoint(std::int32_t index, std::int32_t& offset, ParamValue& v) {
  if (index != 0 || points == 0) return kResultFalse;
  // The single point sits at frame 0, so a change applies from the start of the block.
  offset = 0;
  v = value;
  return kResultOk;
}

tresult Vst3ParamQueue::addPoint(std::int32_t offset, ParamValue v, std::int32_t& index) {
  (void)offset;
  // Overwrites the one point there is, so the index reported back is 0 whatever the offset.
  value = v;
  points = 1;
  index = 0;
  return kResultOk;
}

Vst3ParamChanges::Vst3ParamChanges() = default;

tresult Vst3ParamChanges::queryInterface(const TUID iid, void** obj) {
  if (obj == nullptr) return kInvalidArgument;
  if (vst3_host_same_iid(iid, kIidFUnknown) || vst3_host_same_iid(iid, kIidIParameterChanges)) {
    *obj = static_cast<IParameterChanges*>(this);
    return kResultOk;
  }
  return kNoInterface;
}

IParamValueQueue* Vst3ParamChanges::getParameterData(std::int32_t index) {
  if (index < 0 || static_cast<std::size_t>(index) >= used_) return nullptr;
  // Lends a queue held inside this object. Its content lasts until a later fill reuses it.
  return &queues_[static_cast<std::size_t>(index)];
}

IParamValueQueue* Vst3ParamChanges::addParameterData(const ParamID& id, std::int32_t& index) {
  (void)id;
  (void)index;
  return nullptr;  // a plug-in cannot add input changes
}

IParameterChanges* Vst3ParamChanges::fill_rt(ParamQueue& queue, bool carry) noexcept {
  // Resetting the index and the count is enough: a queue has its id, value and point count
  // rewritten when it is claimed again.
  if (!carry) {
    index_.fill(0);
    used_ = 0;
  }
  while (auto change = queue.try_pop()) {
    // With 32-bit ids the product wraps and its top byte is a slot from 0 to 255: id 1 starts at
    // 158 and id 2 at 60.
    std::size_t slot = (change->param_id * 2654435761u) >> 24;  // top byte of a multiplicative hash
    // The search ends because at most 128 of the 256 slots are ever filled, so an empty one is
    // always reached.
    for (;;) {
      const std::uint8_t at = index_[slot];
      if (at == 0) {
        // Once 128 ids are in use, a change for a new id is taken off the queue and discarded,
        // while ids already present still update.
        if (used_ < queues_.size()) {
          Vst3ParamQueue& q = queues_[used_];
          q.id = change->param_id;
          q.value = change->value;
          q.points = 1;
          // Stores position + 1, from 1 to 128, which fits a byte and leaves 0 to mean empty.
          index_[slot] = static_cast<std::uint8_t>(++used_);
        }
        break;
      }
      if (queues_[at - 1].id == change->param_id) {
        // Later values replace earlier ones: 0.2 and then 0.5 for the same id leaves a single
        // point at 0.5.
        queues_[at - 1].value = change->value;
        break;
      }
      // Moves to the next slot when another id holds this one, wrapping from 255 to 0.
      slot = (slot + 1) & 0xFF;
    }
  }
  return used_ == 0 ? nullptr : this;
}

}  // namespace kv::plugins
