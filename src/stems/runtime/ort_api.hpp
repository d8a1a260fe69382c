// The inference runtime's C API as the stem code uses it, declared from the
// runtime's public documentation. The library exports one function,
// OrtGetApiBase; everything else is reached through the function table it
// returns for a requested API version. Entries keep their published
// positions from version to version, so only the entries we call are typed
// and the rest are placeholders that hold each used entry at its position;
// the positions are pinned below so a wrong declaration fails the build
// instead of calling the wrong function.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kv::stems::ort {

// The table version we ask for: the library of the pinned package answers
// versions 1 to 30.
inline constexpr std::uint32_t kApiVersion = 30;

extern "C" {

struct OrtStatus;
struct OrtEnv;
struct OrtSession;
struct OrtSessionOptions;
struct OrtValue;
struct OrtMemoryInfo;
struct OrtRunOptions;
struct OrtTypeInfo;
struct OrtTensorTypeAndShapeInfo;

// Severities of the runtime's log, least severe first.
enum OrtLoggingLevel : int {
    kLogVerbose = 0,
    kLogInfo = 1,
    kLogWarning = 2,
    kLogError = 3,
    kLogFatal = 4,
};

// Status codes the runtime reports (0 is success).
enum OrtErrorCode : int {
    kOk = 0,
    kFail = 1,
    kInvalidArgument = 2,
    kNoSuchFile = 3,
    kNoModel = 4,
    kEngineError = 5,
    kRuntimeException = 6,
    kInvalidProtobuf = 7,
    kModelLoaded = 8,
    kNotImplemented = 9,
    kInvalidGraph = 10,
    kEpFail = 11,
};

inline constexpr int kTensorElementFloat = 1;      // 32-bit float elements
inline constexpr int kExecutionSequential = 0;     // one node at a time
inline constexpr int kGraphOptimizationLayout = 3; // up to layout optimisations
inline constexpr int kDeviceAllocator = 0;         // plain CPU allocator
inline constexpr int kMemTypeDefault = 0;

using OrtLoggingFunction = void (*)(void* param, int severity, const char* category, const char* logid,
                                    const char* code_location, const char* message);

using Placeholder = void*;

struct OrtApi {
    OrtStatus* (*CreateStatus)(int code, const char* message);  // 0
    int (*GetErrorCode)(const OrtStatus* status);               // 1
    const char* (*GetErrorMessage)(const OrtStatus* status);    // 2
    Placeholder CreateEnv;                                      // 3
    OrtStatus* (*CreateEnvWithCustomLogger)(OrtLoggingFunction logger, void* logger_param, int default_level,
                                            const char* logid, OrtEnv** out);  // 4
    Placeholder EnableTelemetryEvents;                                          // 5
    Placeholder DisableTelemetryEvents;                                         // 6
    OrtStatus* (*CreateSession)(const OrtEnv* env, const char* model_path, const OrtSessionOptions* options,
                                OrtSession** out);  // 7
    Placeholder CreateSessionFromArray;             // 8
    OrtStatus* (*Run)(OrtSession* session, const OrtRunOptions* run_options, const char* const* input_names,
                      const OrtValue* const* inputs, std::size_t input_count, const char* const* output_names,
                      std::size_t output_count, OrtValue** outputs);  // 9
    OrtStatus* (*CreateSessionOptions)(OrtSessionOptions** out);    // 10
    Placeholder entries_11_12[2];
    OrtStatus* (*SetSessionExecutionMode)(OrtSessionOptions* options, int mode);  // 13
    Placeholder entries_14_16[3];
    OrtStatus* (*DisableMemPattern)(OrtSessionOptions* options);  // 17
    Placeholder entries_18_21[4];
    OrtStatus* (*SetSessionLogSeverityLevel)(OrtSessionOptions* options, int level);        // 22
    OrtStatus* (*SetSessionGraphOptimizationLevel)(OrtSessionOptions* options, int level);  // 23
    OrtStatus* (*SetIntraOpNumThreads)(OrtSessionOptions* options, int threads);            // 24
    Placeholder entries_25_48[24];
    OrtStatus* (*CreateTensorWithDataAsOrtValue)(const OrtMemoryInfo* info, void* data, std::size_t data_bytes,
                                                 const std::int64_t* shape, std::size_t shape_length,
                                                 int element_type, OrtValue** out);  // 49
    Placeholder IsTensor;                                                          // 50
    OrtStatus* (*GetTensorMutableData)(OrtValue* value, void** out);              // 51
    Placeholder entries_52_63[12];
    OrtStatus* (*GetTensorShapeElementCount)(const OrtTensorTypeAndShapeInfo* info, std::size_t* out);  // 64
    OrtStatus* (*GetTensorTypeAndShape)(const OrtValue* value, OrtTensorTypeAndShapeInfo** out);        // 65
    Placeholder entries_66_68[3];
    OrtStatus* (*CreateCpuMemoryInfo)(int allocator_type, int mem_type, OrtMemoryInfo** out);  // 69
    Placeholder entries_70_91[22];
    void (*ReleaseEnv)(OrtEnv* env);                                         // 92
    void (*ReleaseStatus)(OrtStatus* status);                                // 93
    void (*ReleaseMemoryInfo)(OrtMemoryInfo* info);                          // 94
    void (*ReleaseSession)(OrtSession* session);                             // 95
    void (*ReleaseValue)(OrtValue* value);                                   // 96
    void (*ReleaseRunOptions)(OrtRunOptions* options);                       // 97
    void (*ReleaseTypeInfo)(OrtTypeInfo* info);                              // 98
    void (*ReleaseTensorTypeAndShapeInfo)(OrtTensorTypeAndShapeInfo* info);  // 99
    void (*ReleaseSessionOptions)(OrtSessionOptions* options);               // 100
    Placeholder entries_101_124[24];
    // The providers this build of the runtime knows: an array of `length`
    // names, released with ReleaseAvailableProviders.
    OrtStatus* (*GetAvailableProviders)(char*** names, int* length);  // 125
    OrtStatus* (*ReleaseAvailableProviders)(char** names, int length);  // 126
    Placeholder entries_127_194[68];
    OrtStatus* (*GetExecutionProviderApi)(const char* provider_name, std::uint32_t version,
                                          const void** provider_api);  // 195
};

struct OrtApiBase {
    const OrtApi* (*GetApi)(std::uint32_t version);
    const char* (*GetVersionString)();
};

using OrtGetApiBaseFn = const OrtApiBase* (*)();

// The Windows GPU provider's own table, reached through
// GetExecutionProviderApi("DML"); only its device-options entry is used.
struct OrtDmlDeviceOptions {
    int preference;  // 0: default
    int filter;      // 1: GPUs only
};
struct OrtDmlApi {
    Placeholder entries_0_4[5];
    OrtStatus* (*SessionOptionsAppendExecutionProvider_DML2)(OrtSessionOptions* options,
                                                             const OrtDmlDeviceOptions* device_options);  // 5
};

}  // extern "C"

inline constexpr std::size_t entry_offset(std::size_t position) { return position * sizeof(void*); }

static_assert(offsetof(OrtApi, GetErrorCode) == entry_offset(1));
static_assert(offsetof(OrtApi, GetErrorMessage) == entry_offset(2));
static_assert(offsetof(OrtApi, CreateEnvWithCustomLogger) == entry_offset(4));
static_assert(offsetof(OrtApi, CreateSession) == entry_offset(7));
static_assert(offsetof(OrtApi, Run) == entry_offset(9));
static_assert(offsetof(OrtApi, CreateSessionOptions) == entry_offset(10));
static_assert(offsetof(OrtApi, SetSessionExecutionMode) == entry_offset(13));
static_assert(offsetof(OrtApi, DisableMemPattern) == entry_offset(17));
static_assert(offsetof(OrtApi, SetSessionLogSeverityLevel) == entry_offset(22));
static_assert(offsetof(OrtApi, SetSessionGraphOptimizationLevel) == entry_offset(23));
static_assert(offsetof(OrtApi, SetIntraOpNumThreads) == entry_offset(24));
static_assert(offsetof(OrtApi, CreateTensorWithDataAsOrtValue) == entry_offset(49));
static_assert(offsetof(OrtApi, GetTensorMutableData) == entry_offset(51));
static_assert(offsetof(OrtApi, GetTensorShapeElementCount) == entry_offset(64));
static_assert(offsetof(OrtApi, GetTensorTypeAndShape) == entry_offset(65));
static_assert(offsetof(OrtApi, CreateCpuMemoryInfo) == entry_offset(69));
static_assert(offsetof(OrtApi, ReleaseEnv) == entry_offset(92));
static_assert(offsetof(OrtApi, ReleaseSessionOptions) == entry_offset(100));
static_assert(offsetof(OrtApi, GetAvailableProviders) == entry_offset(125));
static_assert(offsetof(OrtApi, ReleaseAvailableProviders) == entry_offset(126));
static_assert(offsetof(OrtApi, GetExecutionProviderApi) == entry_offset(195));
static_assert(sizeof(OrtApi) == entry_offset(196));
static_assert(offsetof(OrtDmlApi, SessionOptionsAppendExecutionProvider_DML2) == entry_offset(5));
static_assert(sizeof(OrtDmlDeviceOptions) == 8);

}  // namespace kv::stems::ort
