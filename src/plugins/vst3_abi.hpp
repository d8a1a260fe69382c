// The VST3 plug-in ABI in its Linux form, as this host uses it, declared
// from the standard's documentation: only the interfaces, structures and
// constants we call or offer. On Linux the interfaces are not COM-compatible:
// an interface id is four 32-bit words each stored most significant byte
// first, there is no calling-convention annotation, and every interface is a
// single-inheritance C++ class whose table starts with queryInterface,
// addRef, release (Itanium ABI: declaration order, no destructor entries).
// Layouts are pinned below by size and offset. No engine dependencies: the
// test plug-ins are built against this header too.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace kv::plugins::vst3abi {

using tresult = std::int32_t;
using TUID = char[16];
using TUIDArray = std::array<unsigned char, 16>;
using FIDString = const char*;
using TBool = std::uint8_t;
using ParamID = std::uint32_t;
using ParamValue = double;
using SpeakerArrangement = std::uint64_t;
using Sample32 = float;
using String128 = char16_t[128];

// Success is zero and kResultTrue equals kResultOk, so a tresult must be compared with a named
// code. Used as a bool, kResultOk would read as false and kResultFalse as true.
inline constexpr tresult kNoInterface = -1;
inline constexpr tresult kResultOk = 0;
inline constexpr tresult kResultTrue = kResultOk;
inline constexpr tresult kResultFalse = 1;
inline constexpr tresult kInvalidArgument = 2;
inline constexpr tresult kNotImplemented = 3;
inline constexpr tresult kInternalError = 4;
inline constexpr tresult kNotInitialized = 5;
inline constexpr tresult kOutOfMemory = 6;

// An interface id from its four published words, each most significant byte
// first (the Linux form).
[[nodiscard]] constexpr TUIDArray make_tuid(std::uint32_t l1, std::uint32_t l2, std::uint32_t l3,
                                            std::uint32_t l4) noexcept {
  TUIDArray out{};
  const std::uint32_t words[4] = {l1, l2, l3, l4};
  for (int w = 0; w < 4; ++w) {
    // The shift runs 24, 16, 8, 0, which fixes the byte order whatever the machine's own is. For
    // the first word 0x22888DDB, out[0] to out[3] become 22, 88, 8D, DB in hexadecimal; the second
    // word fills out[4] to out[7].
    for (int b = 0; b < 4; ++b) out[w * 4 + b] = static_cast<unsigned char>(words[w] >> (24 - 8 * b));
  }
  return out;
}

// The same sixteen bytes as COM's IUnknown id. Most of them are zero, so ids must be compared over
// their full length with memcmp and never as C strings.
inline constexpr TUIDArray kIidFUnknown = make_tuid(0x00000000, 0x00000000, 0xC0000000, 0x00000046);
inline constexpr TUIDArray kIidIPluginBase = make_tuid(0x22888DDB, 0x156E45AE, 0x8358B348, 0x08190625);
inline constexpr TUIDArray kIidIPluginFactory = make_tuid(0x7A4D811C, 0x52114A1F, 0xAED9D2EE, 0x0B43BF9F);
inline constexpr TUIDArray kIidIPluginFactory2 = make_tuid(0x0007B650, 0xF24B4C0B, 0xA464EDB9, 0xF00B2ABB);
inline constexpr TUIDArray kIidIComponent = make_tuid(0xE831FF31, 0xF2D54301, 0x928EBBEE, 0x25697802);
inline constexpr TUIDArray kIidIAudioProcessor = make_tuid(0x42043F99, 0xB7DA453C, 0xA569E79D, 0x9AAEC33D);
inline constexpr TUIDArray kIidIEditController = make_tuid(0xDCD7BBE3, 0x7742448D, 0xA874AACC, 0x979C759E);
inline constexpr TUIDArray kIidIConnectionPoint = make_tuid(0x70A4156F, 0x6E6E4026, 0x989148BF, 0xAA60D8D1);
inline constexpr TUIDArray kIidIComponentHandler = make_tuid(0x93A0BEA3, 0x0BD045DB, 0x8E890B0C, 0xC1E46AC6);
inline constexpr TUIDArray kIidIHostApplication = make_tuid(0x58E595CC, 0xDB2D4969, 0x8B6AAF8C, 0x36A664E5);
inline constexpr TUIDArray kIidIBStream = make_tuid(0xC3BF6EA2, 0x30994752, 0x9B6BF990, 0x1EE33E9B);
inline constexpr TUIDArray kIidIMessage = make_tuid(0x936F033B, 0xC6C047DB, 0xBB0882F8, 0x13C1E613);
inline constexpr TUIDArray kIidIAttributeList = make_tuid(0x1E5F0AEB, 0xCC7F4533, 0xA2544011, 0x38AD5EE4);
inline constexpr TUIDArray kIidIParameterChanges = make_tuid(0xA4779663, 0x0BB64A56, 0xB44384A8, 0x466FEB9D);
inline constexpr TUIDArray kIidIParamValueQueue = make_tuid(0x01263A18, 0xED074F6F, 0x98C9D356, 0x4686F9BA);
inline constexpr TUIDArray kIidIEventList = make_tuid(0x3A2C4214, 0x346349FE, 0xB2C4F397, 0xB9695A44);
inline constexpr TUIDArray kIidIPlugView = make_tuid(0x5BC32507, 0xD06049EA, 0xA6151B52, 0x2B755B29);
inline constexpr TUIDArray kIidIPlugFrame = make_tuid(0x367FAF01, 0xAFA94693, 0x8D4DA2A0, 0xED0882A3);
// The Linux run loop a host offers its plug-ins, and the plug-ins' handlers.
inline constexpr TUIDArray kIidIRunLoop = make_tuid(0x18C35366, 0x97764F1A, 0x9C5B8385, 0x7A871389);
inline constexpr TUIDArray kIidIEventHandler = make_tuid(0x561E65C9, 0x13A0496F, 0x813A2C35, 0x654D7983);
inline constexpr TUIDArray kIidITimerHandler = make_tuid(0x10BDD94F, 0x41424774, 0x821FAD8F, 0xECA72CA9);

// The parent handed to IPlugView::attached on X11: a window id that speaks
// XEmbed.
inline constexpr const char* kPlatformTypeX11EmbedWindowID = "X11EmbedWindowID";
using FileDescriptor = int;
using TimerInterval = std::uint64_t;

// Media types, directions, bus types, speaker arrangements.
inline constexpr std::int32_t kAudio = 0;
inline constexpr std::int32_t kEvent = 1;
// Media types and directions are plain integers that share the values 0 and 1, so swapped
// arguments still compile. getBusCount(kOutput, kAudio) would count event inputs instead of audio
// outputs.
inline constexpr std::int32_t kInput = 0;
inline constexpr std::int32_t kOutput = 1;
// An arrangement is a set of speaker bits, one per channel: 0x80000 has one bit set (bit 19) and
// 0x3 has two, so the number of set bits is the channel count.
inline constexpr SpeakerArrangement kSpeakerMono = 0x80000;  // centre
inline constexpr SpeakerArrangement kSpeakerStereo = 0x3;    // left | right
inline constexpr std::int32_t kRealtime = 0;
inline constexpr std::int32_t kSample32 = 0;
inline constexpr std::int32_t kSample64 = 1;
inline constexpr std::int32_t kIBSeekSet = 0;
inline constexpr std::int32_t kIBSeekCur = 1;
inline constexpr std::int32_t kIBSeekEnd = 2;
// restartComponent flags.
inline constexpr std::int32_t kReloadComponent = 1;
// Each flag is its own bit, so one call may carry several: 9 means kReloadComponent and
// kLatencyChanged together. Test with a mask, not with equality.
inline constexpr std::int32_t kIoChanged = 2;
inline constexpr std::int32_t kParamValuesChanged = 4;
inline constexpr std::int32_t kLatencyChanged = 8;
// Event types and flags.
inline constexpr std::uint16_t kNoteOnEvent = 0;
// Note-on is type 0, so a zero-filled Event already reads as a note-on; a note-off needs its type
// set as well as its union member.
inline constexpr std::uint16_t kNoteOffEvent = 1;
inline constexpr std::uint16_t kIsLive = 1;
// ProcessContext state bits.
inline constexpr std::uint32_t kPlaying = 1u << 1;
inline constexpr std::uint32_t kCycleActive = 1u << 2;
// Bits 9 to 13 and bit 17, which only declare fields as filled in. The transport bits are not
// among them and are added separately: playing inside an active cycle gives 0x23E06.
inline constexpr std::uint32_t kContextValidBits = 0x23E00;  // tempo, time sig, music, bar, cycle, cont. time

// Matched by its characters against PClassInfo::category; comparing the pointers would fail, since
// the plug-in fills its own array.
inline constexpr const char* kVstAudioEffectClass = "Audio Module Class";

// 64 + 256 + 128 puts flags at 448, already a multiple of four, so the record needs no padding and
// ends at 452.
struct PFactoryInfo {
  char vendor[64];
  char url[256];
  char email[128];
  std::int32_t flags;
};

struct PClassInfo {
  TUID cid;
  std::int32_t cardinality;
  char category[32];
  char name[64];
};

// Repeats PClassInfo field for field up to name and then goes on at offset 116. The common part
// has to stay identical in order and size, or the later text fields move.
struct PClassInfo2 {
  TUID cid;
  std::int32_t cardinality;
  char category[32];
  char name[64];
  std::uint32_t classFlags;
  char subCategories[128];
  char vendor[64];
  char version[64];
  char sdkVersion[64];
};

// The name begins at 12 and takes 256 bytes, 128 units of two bytes each, which puts busType at
// 268.
struct BusInfo {
  std::int32_t mediaType;
  std::int32_t direction;
  std::int32_t channelCount;
  String128 name;
  std::int32_t busType;
  std::uint32_t flags;
};

struct RoutingInfo {
  std::int32_t mediaType;
  std::int32_t busIndex;
  std::int32_t channel;
};

// Three 256-byte strings after the id end at 772; stepCount then fills the four bytes that bring
// the double to 776, a multiple of eight. Moving stepCount would open a gap and shift everything
// after it.
struct ParameterInfo {
  ParamID id;
  String128 title;
  String128 shortTitle;
  String128 units;
  std::int32_t stepCount;
  ParamValue defaultNormalizedValue;
  std::int32_t unitId;
  std::int32_t flags;
};

// The three integers take 12 bytes, and four bytes of padding follow so that sampleRate starts at
// 16.
struct ProcessSetup {
  std::int32_t processMode;
  std::int32_t symbolicSampleSize;
  std::int32_t maxSamplesPerBlock;
  double sampleRate;
};

// One bus. silenceFlags holds one bit per channel, and channelBuffers32 points to an array of
// numChannels pointers, not to interleaved samples.
struct AudioBusBuffers {
  std::int32_t numChannels;
  std::uint64_t silenceFlags;
  Sample32** channelBuffers32;  // the 64-bit member of the union is never used here
};

// Four bytes in all, so in ProcessContext it sits at 88 and lets smpteOffsetSubframes follow at 92
// without a gap.
struct Chord {
  std::uint8_t keyNote;
  std::uint8_t rootNote;
  std::int16_t chordMask;
};
struct FrameRate {
  std::uint32_t framesPerSecond;
  std::uint32_t flags;
};

// Fields other than sampleRate and projectTimeSamples are not all meaningful in every block: a
// reader has to look at the matching bit in state first. The state word is followed by four bytes
// of padding, and the last field ends at 108, rounded up to 112 for the doubles' alignment.
struct ProcessContext {
  std::uint32_t state;
  double sampleRate;
  std::int64_t projectTimeSamples;
  std::int64_t systemTime;
  std::int64_t continousTimeSamples;
  double projectTimeMusic;
  double barPositionMusic;
  double cycleStartMusic;
  double cycleEndMusic;
  double tempo;
  std::int32_t timeSigNumerator;
  std::int32_t timeSigDenominator;
  Chord chord;
  std::int32_t smpteOffsetSubframes;
  FrameRate frameRate;
  std::int32_t samplesToNextClock;
};

struct NoteOnEvent {
  std::int16_t channel;
  std::int16_t pitch;
  float tuning;
  float velocity;
  std::int32_t length;
  std::int32_t noteId;
};
// Not a shortened NoteOnEvent: velocity sits at 4 here but at 8 there, and tuning at 12 instead of
// 4. Reading the wrong union member gives a plausible but false number, so the event's type must
// be checked first.
struct NoteOffEvent {
  std::int16_t channel;
  std::int16_t pitch;
  float velocity;
  std::int32_t noteId;
  float tuning;
};

// The 48-byte event record; the union's widest members hold a pointer.
struct Event {
  std::int32_t busIndex;
  std::int32_t sampleOffset;
  double ppqPosition;
  std::uint16_t flags;
  std::uint16_t type;
  union {
    NoteOnEvent noteOn;
    NoteOffEvent noteOff;
    struct {
      // This member gives the union its size and alignment: 16 bytes of integers plus an 8-byte
      // pointer make 24, starting at offset 24. With the note members alone the union would start
      // at 20 and the record would shrink to 40 bytes.
      std::uint32_t a;
      std::uint32_t b;
      std::uint32_t c;
      std::uint32_t d;
      const void* p;
    } widest;
  };
};

// Holds corners, not a size: width is right minus left and height is bottom minus top.
struct ViewRect {
  std::int32_t left;
  std::int32_t top;
  std::int32_t right;
  std::int32_t bottom;
};

// Declared ahead because ProcessData only stores pointers to them; their full definitions need
// types that come later.
class IParameterChanges;
class IEventList;

// The five integers take 20 bytes and four bytes of padding bring the first pointer to 24. inputs
// and outputs point to arrays of numInputs and numOutputs buses.
struct ProcessData {
  std::int32_t processMode;
  std::int32_t symbolicSampleSize;
  std::int32_t numSamples;
  std::int32_t numInputs;
  std::int32_t numOutputs;
  AudioBusBuffers* inputs;
  AudioBusBuffers* outputs;
  IParameterChanges* inputParameterChanges;
  IParameterChanges* outputParameterChanges;
  IEventList* inputEvents;
  IEventList* outputEvents;
  ProcessContext* processContext;
};

// Interfaces. The classes have no data and no destructor: only their tables
// cross the boundary.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

class FUnknown {
 public:
  // Slots 0 to 2 of every table below. On success the object handed out through obj carries a
  // reference that the caller must release. The order of these declarations is the binary
  // contract, so nothing may be inserted or reordered.
  virtual tresult queryInterface(const TUID iid, void** obj) = 0;
  virtual std::uint32_t addRef() = 0;
  virtual std::uint32_t release() = 0;
};

class IPluginBase : public FUnknown {
 public:
  // Slots 3 and 4. The classes derived from this one begin their own methods at slot 5, the others
  // derived directly from FUnknown at slot 3.
  virtual tresult initialize(FUnknown* context) = 0;
  virtual tresult terminate() = 0;
};

class IPluginFactory : public FUnknown {
 public:
  virtual tresult getFactoryInfo(PFactoryInfo* info) = 0;
  virtual std::int32_t countClasses() = 0;
  virtual tresult getClassInfo(std::int32_t index, PClassInfo* info) = 0;
  // Both ids are typed as strings but are sixteen raw bytes without a terminator; the
  // implementation has to read exactly that many.
  virtual tresult createInstance(FIDString cid, FIDString iid, void** obj) = 0;
};

class IPluginFactory2 : public IPluginFactory {
 public:
  // Takes slot 7, just past the four methods of IPluginFactory. A factory that offers only the
  // older interface has no such slot, so this class must be obtained through queryInterface and
  // not by a cast.
  virtual tresult getClassInfo2(std::int32_t index, PClassInfo2* info) = 0;
};

class IBStream : public FUnknown {
 public:
  // The count moved comes back through the last argument, separately from the result code, so a
  // short read shows up only there.
  virtual tresult read(void* buffer, std::int32_t numBytes, std::int32_t* numBytesRead) = 0;
  virtual tresult write(void* buffer, std::int32_t numBytes, std::int32_t* numBytesWritten) = 0;
  virtual tresult seek(std::int64_t pos, std::int32_t mode, std::int64_t* result) = 0;
  virtual tresult tell(std::int64_t* pos) = 0;
};

class IComponent : public IPluginBase {
 public:
  // An array parameter is really a pointer in C++, so the compiler does not check its length: the
  // caller must provide room for all 16 bytes.
  virtual tresult getControllerClassId(TUID classId) = 0;
  virtual tresult setIoMode(std::int32_t mode) = 0;
  virtual std::int32_t getBusCount(std::int32_t type, std::int32_t dir) = 0;
  virtual tresult getBusInfo(std::int32_t type, std::int32_t dir, std::int32_t index, BusInfo& bus) = 0;
  virtual tresult getRoutingInfo(RoutingInfo& inInfo, RoutingInfo& outInfo) = 0;
  virtual tresult activateBus(std::int32_t type, std::int32_t dir, std::int32_t index, TBool state) = 0;
  virtual tresult setActive(TBool state) = 0;
  virtual tresult setState(IBStream* state) = 0;
  virtual tresult getState(IBStream* state) = 0;
};

// Derives from FUnknown and not from IComponent, so it has a table of its own: a component pointer
// must go through queryInterface to become one of these.
class IAudioProcessor : public FUnknown {
 public:
  virtual tresult setBusArrangements(SpeakerArrangement* inputs, std::int32_t numIns, SpeakerArrangement* outputs,
                                     std::int32_t numOuts) = 0;
  virtual tresult getBusArrangement(std::int32_t dir, std::int32_t index, SpeakerArrangement& arr) = 0;
  virtual tresult canProcessSampleSize(std::int32_t symbolicSampleSize) = 0;
  virtual std::uint32_t getLatencySamples() = 0;
  virtual tresult setupProcessing(ProcessSetup& setup) = 0;
  virtual tresult setProcessing(TBool state) = 0;
  // A reference crosses the boundary as a plain pointer, which is why these signatures match the
  // binary form. It cannot stand for "no data"; absent parts are expressed by null pointers or
  // zero counts inside the structure.
  virtual tresult process(ProcessData& data) = 0;
  virtual std::uint32_t getTailSamples() = 0;
};

// Offered by the host and called by the plug-in. Values are normalized, from 0 to 1, and an edit
// is bracketed by beginEdit and endEdit for the same id.
class IComponentHandler : public FUnknown {
 public:
  virtual tresult beginEdit(ParamID id) = 0;
  virtual tresult performEdit(ParamID id, ParamValue valueNormalized) = 0;
  virtual tresult endEdit(ParamID id) = 0;
  virtual tresult restartComponent(std::int32_t flags) = 0;
};

class IPlugView;

class IEditController : public IPluginBase {
 public:
  virtual tresult setComponentState(IBStream* state) = 0;
  virtual tresult setState(IBStream* state) = 0;
  virtual tresult getState(IBStream* state) = 0;
  virtual std::int32_t getParameterCount() = 0;
  virtual tresult getParameterInfo(std::int32_t paramIndex, ParameterInfo& info) = 0;
  // The string parameter is only a char16_t pointer here; the caller must supply 128 units, 256
  // bytes, since no size is passed.
  virtual tresult getParamStringByValue(ParamID id, ParamValue valueNormalized, String128 string) = 0;
  virtual tresult getParamValueByString(ParamID id, char16_t* string, ParamValue& valueNormalized) = 0;
  virtual ParamValue normalizedParamToPlain(ParamID id, ParamValue valueNormalized) = 0;
  virtual ParamValue plainParamToNormalized(ParamID id, ParamValue plainValue) = 0;
  virtual ParamValue getParamNormalized(ParamID id) = 0;
  virtual tresult setParamNormalized(ParamID id, ParamValue value) = 0;
  virtual tresult setComponentHandler(IComponentHandler* handler) = 0;
  // The returned view carries a reference owned by the caller, who has to release it; null means
  // there is no view of that name.
  virtual IPlugView* createView(FIDString name) = 0;
};

class IAttributeList : public FUnknown {
 public:
  virtual tresult setInt(const char* id, std::int64_t value) = 0;
  virtual tresult getInt(const char* id, std::int64_t& value) = 0;
  virtual tresult setFloat(const char* id, double value) = 0;
  virtual tresult getFloat(const char* id, double& value) = 0;
  virtual tresult setString(const char* id, const char16_t* string) = 0;
  // The size is in bytes, not characters: a String128 is passed as 256, and passing 128 would
  // offer only half of it.
  virtual tresult getString(const char* id, char16_t* string, std::uint32_t sizeInBytes) = 0;
  virtual tresult setBinary(const char* id, const void* data, std::uint32_t sizeInBytes) = 0;
  // Hands back a pointer and a size instead of copying into the caller's buffer, unlike getString.
  virtual tresult getBinary(const char* id, const void*& data, std::uint32_t& sizeInBytes) = 0;
};

class IMessage : public FUnknown {
 public:
  virtual FIDString getMessageID() = 0;
  virtual void setMessageID(FIDString id) = 0;
  virtual IAttributeList* getAttributes() = 0;
};

class IConnectionPoint : public FUnknown {
 public:
  // A connection is one-directional per call: to let two objects notify each other, each must be
  // given the other.
  virtual tresult connect(IConnectionPoint* other) = 0;
  virtual tresult disconnect(IConnectionPoint* other) = 0;
  virtual tresult notify(IMessage* message) = 0;
};

class IHostApplication : public FUnknown {
 public:
  virtual tresult getName(String128 name) = 0;
  // Unlike the factory's method of the same name, the ids are typed as TUID, and both reach the
  // callee as pointers to char.
  virtual tresult createInstance(TUID cid, TUID iid, void** obj) = 0;
};

// The changes of one parameter within one block. Each point pairs a sample offset, counted from
// the block's start, with a normalized value.
class IParamValueQueue : public FUnknown {
 public:
  virtual ParamID getParameterId() = 0;
  virtual std::int32_t getPointCount() = 0;
  virtual tresult getPoint(std::int32_t index, std::int32_t& sampleOffset, ParamValue& value) = 0;
  virtual tresult addPoint(std::int32_t sampleOffset, ParamValue value, std::int32_t& index) = 0;
};

class IParameterChanges : public FUnknown {
 public:
  virtual std::int32_t getParameterCount() = 0;
  virtual IParamValueQueue* getParameterData(std::int32_t index) = 0;
  // Two results come back: the queue to add points to, and its position through index.
  virtual IParamValueQueue* addParameterData(const ParamID& id, std::int32_t& index) = 0;
};

class IEventList : public FUnknown {
 public:
  virtual std::int32_t getEventCount() = 0;
  // Copies the record into the caller's Event, whose 48-byte size must therefore be the same on
  // both sides.
  virtual tresult getEvent(std::int32_t index, Event& e) = 0;
  virtual tresult addEvent(Event& e) = 0;
};

class IPlugFrame;

class IPlugView : public FUnknown {
 public:
  virtual tresult isPlatformTypeSupported(FIDString type) = 0;
  // The parent is a void pointer whose meaning depends on type; for the X11 type it carries the
  // window id itself as a number, not the address of one.
  virtual tresult attached(void* parent, FIDString type) = 0;
  virtual tresult removed() = 0;
  virtual tresult onWheel(float distance) = 0;
  virtual tresult onKeyDown(char16_t key, std::int16_t keyCode, std::int16_t modifiers) = 0;
  virtual tresult onKeyUp(char16_t key, std::int16_t keyCode, std::int16_t modifiers) = 0;
  virtual tresult getSize(ViewRect* size) = 0;
  virtual tresult onSize(ViewRect* newSize) = 0;
  virtual tresult onFocus(TBool state) = 0;
  virtual tresult setFrame(IPlugFrame* frame) = 0;
  // The answer is a result code, so yes is kResultTrue, which is 0; a bare truth test would turn
  // the answer round.
  virtual tresult canResize() = 0;
  virtual tresult checkSizeConstraint(ViewRect* rect) = 0;
};

class IPlugFrame : public FUnknown {
 public:
  // A request from the plug-in to the host; the host answers it by calling onSize on the view.
  virtual tresult resizeView(IPlugView* view, ViewRect* newSize) = 0;
};

class IEventHandler : public FUnknown {
 public:
  virtual void onFDIsSet(FileDescriptor fd) = 0;
};

class ITimerHandler : public FUnknown {
 public:
  virtual void onTimer() = 0;
};

// A plug-in finds this by asking its host's object for kIidIRunLoop. Handlers are
// reference-counted objects, not function pointers, so the host can keep them alive while they are
// registered.
class IRunLoop : public FUnknown {
 public:
  virtual tresult registerEventHandler(IEventHandler* handler, FileDescriptor fd) = 0;
  // Names only the handler, not the descriptor, so one handler that watches several descriptors
  // cannot drop just one of them here.
  virtual tresult unregisterEventHandler(IEventHandler* handler) = 0;
  virtual tresult registerTimer(ITimerHandler* handler, TimerInterval milliseconds) = 0;
  virtual tresult unregisterTimer(ITimerHandler* handler) = 0;
};

#pragma GCC diagnostic pop

// Module exports of the Linux form.
using ModuleEntryFn = bool (*)(void* handle);
using ModuleExitFn = bool (*)();
using GetPluginFactoryFn = IPluginFactory* (*)();

// These checks stop the build when a field is moved, resized or packed differently, which would
// otherwise appear only as corrupted data at run time.
static_assert(sizeof(PFactoryInfo) == 452);
static_assert(sizeof(PClassInfo) == 116 && offsetof(PClassInfo, category) == 20 && offsetof(PClassInfo, name) == 52);
static_assert(sizeof(PClassInfo2) == 440 && offsetof(PClassInfo2, classFlags) == 116 &&
              offsetof(PClassInfo2, subCategories) == 120 && offsetof(PClassInfo2, sdkVersion) == 376);
static_assert(sizeof(String128) == 256 && sizeof(char16_t) == 2);
static_assert(sizeof(BusInfo) == 276 && offsetof(BusInfo, name) == 12 && offsetof(BusInfo, busType) == 268);
static_assert(sizeof(ParameterInfo) == 792 && offsetof(ParameterInfo, title) == 4 &&
              offsetof(ParameterInfo, stepCount) == 772 && offsetof(ParameterInfo, defaultNormalizedValue) == 776 &&
              offsetof(ParameterInfo, flags) == 788);
static_assert(sizeof(ProcessSetup) == 24 && offsetof(ProcessSetup, sampleRate) == 16);
static_assert(sizeof(AudioBusBuffers) == 24 && offsetof(AudioBusBuffers, silenceFlags) == 8 &&
              offsetof(AudioBusBuffers, channelBuffers32) == 16);
static_assert(sizeof(ProcessContext) == 112 && offsetof(ProcessContext, sampleRate) == 8 &&
              offsetof(ProcessContext, tempo) == 72 && offsetof(ProcessContext, timeSigNumerator) == 80 &&
              offsetof(ProcessContext, chord) == 88 && offsetof(ProcessContext, frameRate) == 96 &&
              offsetof(ProcessContext, samplesToNextClock) == 104);
// The note data starts at 24 although type ends at 20; the gap comes from the pointer in the
// union.
static_assert(sizeof(Event) == 48 && offsetof(Event, ppqPosition) == 8 && offsetof(Event, flags) == 16 &&
              offsetof(Event, type) == 18 && offsetof(Event, noteOn) == 24);
static_assert(sizeof(NoteOnEvent) == 20 && offsetof(NoteOnEvent, velocity) == 8 && offsetof(NoteOnEvent, noteId) == 16);
static_assert(sizeof(NoteOffEvent) == 16 && offsetof(NoteOffEvent, velocity) == 4 && offsetof(NoteOffEvent, tuning) == 12);
// The numbers assume 8-byte pointers: seven of them from offset 24 end at 80. A 32-bit build would
// fail here.
static_assert(sizeof(ProcessData) == 80 && offsetof(ProcessData, inputs) == 24 &&
              offsetof(ProcessData, inputParameterChanges) == 40 && offsetof(ProcessData, processContext) == 72);
static_assert(sizeof(ViewRect) == 16);

}  // namespace kv::plugins::vst3abi
