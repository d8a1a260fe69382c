// The CLAP plug-in ABI as this host uses it, declared from the standard's
// documentation: only the structures, constants and extension ids we call or
// offer. Layouts are pinned below by size and offset so a wrong declaration
// fails the build instead of corrupting a call. Plain C layout, no engine
// dependencies: the test plug-ins are built against this header too.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kv::plugins::clapabi {

extern "C" {

using clap_id = std::uint32_t;
// Serves as "no id" across the interface: read_ports and list_clap_params skip entries that carry
// it, and a refused timer registration writes it to the caller's id.
inline constexpr clap_id CLAP_INVALID_ID = 0xFFFFFFFFu;
// Both sizes are part of the binary layout, because the text arrays sit inside the records. In
// clap_param_info, name starts at 16, so module starts at 16 + 256 = 272 and min_value at 272 +
// 1024 = 1296.
inline constexpr std::size_t CLAP_NAME_SIZE = 256;
inline constexpr std::size_t CLAP_PATH_SIZE = 1024;

// Three 32-bit numbers take 12 bytes. Where a pointer follows, as in the entry, host and plug-in
// descriptor, 4 bytes of padding bring that pointer to offset 16.
struct clap_version {
  std::uint32_t major;
  std::uint32_t minor;
  std::uint32_t revision;
};
// The version this host declares to plug-ins.
inline constexpr clap_version kHostClapVersion{1, 2, 2};

// Owned by the plug-in; the host only reads it through const pointers. The version member has the
// same name as its type, so the type is written fully qualified to keep the two apart. Eight
// string pointers fill offsets 16 to 79, which puts features at 80.
struct clap_plugin_descriptor {
  ::kv::plugins::clapabi::clap_version clap_version;
  const char* id;
  const char* name;
  const char* vendor;
  const char* url;
  const char* manual_url;
  const char* support_url;
  const char* version;
  const char* description;
  const char* const* features;  // null-terminated list
};

// The record the host hands to create_plugin. The plug-in keeps the pointer and passes it back as
// the first argument of each callback, so the record must stay at one address for as long as the
// plug-in lives.
struct clap_host {
  ::kv::plugins::clapabi::clap_version clap_version;
  // The callbacks are plain C functions with no captured state, so this pointer is their way back
  // to the object that owns the record.
  void* host_data;
  const char* name;
  const char* vendor;
  const char* url;
  const char* version;
  const void* (*get_extension)(const clap_host* host, const char* extension_id);
  void (*request_restart)(const clap_host* host);
  void (*request_process)(const clap_host* host);
  void (*request_callback)(const clap_host* host);
};

// Declared ahead of its definition because clap_plugin::process takes a pointer to it.
struct clap_process;

// One plug-in instance. The order of calls is init, activate, start_processing, any number of
// process calls, stop_processing, deactivate, destroy. Members are found by position alone, so
// inserting or reordering one would make the host call the wrong function.
struct clap_plugin {
  const clap_plugin_descriptor* desc;
  void* plugin_data;
  bool (*init)(const clap_plugin* plugin);
  void (*destroy)(const clap_plugin* plugin);
  // The two frame counts bound the block length of later process calls. Buffers can be sized here,
  // so a longer block than announced would break the contract.
  bool (*activate)(const clap_plugin* plugin, double sample_rate, std::uint32_t min_frames_count,
                   std::uint32_t max_frames_count);
  void (*deactivate)(const clap_plugin* plugin);
  bool (*start_processing)(const clap_plugin* plugin);
  void (*stop_processing)(const clap_plugin* plugin);
  void (*reset)(const clap_plugin* plugin);
  // Returns one of the CLAP_PROCESS_ values declared below.
  std::int32_t (*process)(const clap_plugin* plugin, const clap_process* process);
  const void* (*get_extension)(const clap_plugin* plugin, const char* id);
  void (*on_main_thread)(const clap_plugin* plugin);
};

// Each function takes the factory itself as its first argument, in place of a C++ this pointer.
// Valid descriptor indexes run from 0 to get_plugin_count() - 1.
struct clap_plugin_factory {
  std::uint32_t (*get_plugin_count)(const clap_plugin_factory* factory);
  const clap_plugin_descriptor* (*get_plugin_descriptor)(const clap_plugin_factory* factory,
                                                         std::uint32_t index);
  const clap_plugin* (*create_plugin)(const clap_plugin_factory* factory, const clap_host* host,
                                      const char* plugin_id);
};

// The type of the data symbol clap_entry in a plug-in library. init must succeed before
// get_factory is used, and deinit balances it before the library is unloaded.
struct clap_plugin_entry {
  ::kv::plugins::clapabi::clap_version clap_version;
  bool (*init)(const char* plugin_path);
  void (*deinit)();
  const void* (*get_factory)(const char* factory_id);
};

// Events.
inline constexpr std::uint16_t CLAP_CORE_EVENT_SPACE_ID = 0;
// The 16-bit base type matches clap_event_header::type. The numbers are binary interface values
// shared with compiled plug-ins, so they must not be renumbered.
enum : std::uint16_t {
  CLAP_EVENT_NOTE_ON = 0,
  CLAP_EVENT_NOTE_OFF = 1,
  CLAP_EVENT_NOTE_CHOKE = 2,
  CLAP_EVENT_NOTE_END = 3,
  CLAP_EVENT_NOTE_EXPRESSION = 4,
  CLAP_EVENT_PARAM_VALUE = 5,
  CLAP_EVENT_PARAM_MOD = 6,
  CLAP_EVENT_PARAM_GESTURE_BEGIN = 7,
  CLAP_EVENT_PARAM_GESTURE_END = 8,
  CLAP_EVENT_TRANSPORT = 9,
  CLAP_EVENT_MIDI = 10,
};
// Goes into clap_event_note_expression::expression_id, not into the header's type.
inline constexpr std::int32_t CLAP_NOTE_EXPRESSION_TUNING = 2;

// Common start of every event, which lets a list hand out mixed events through one pointer type. A
// reader checks space_id and type before casting to the full structure.
struct clap_event_header {
  // Counts the whole event, header included: 40 for a clap_event_note, not 16.
  std::uint32_t size;
  // Offset in frames from the start of the current block, so it stays below frames_count.
  std::uint32_t time;
  std::uint16_t space_id;
  std::uint16_t type;
  std::uint32_t flags;
};

// The ids are signed because -1 stands for "unspecified" or "any". The key ends at byte 26, and 6
// bytes of padding align velocity to 32.
struct clap_event_note {
  clap_event_header header;
  std::int32_t note_id;
  std::int16_t port_index;
  std::int16_t channel;
  std::int16_t key;
  double velocity;
};

// expression_id comes before note_id, so port, channel and key lie 4 bytes later than in
// clap_event_note. The two structures are both 40 bytes long but can't be read as each other.
struct clap_event_note_expression {
  clap_event_header header;
  std::int32_t expression_id;
  std::int32_t note_id;
  std::int16_t port_index;
  std::int16_t channel;
  std::int16_t key;
  double value;
};

// Aligning the cookie leaves a gap after param_id (20 to 23), and aligning the value leaves
// another after key (42 to 47), giving 56 bytes in all.
struct clap_event_param_value {
  clap_event_header header;
  clap_id param_id;
  // The pointer the plug-in published in clap_param_info::cookie for this parameter, or null. It
  // belongs to the plug-in, and the host passes it along without looking inside.
  void* cookie;
  std::int32_t note_id;
  std::int16_t port_index;
  std::int16_t channel;
  std::int16_t key;
  double value;
};

// Used for both the begin and the end of a gesture; only the header's type tells them apart.
struct clap_event_param_gesture {
  clap_event_header header;
  clap_id param_id;
};

// The HAS_ bits say which groups of fields in clap_event_transport hold meaningful values. A
// reader tests the bit first, since a field without its bit may hold anything.
enum : std::uint32_t {
  CLAP_TRANSPORT_HAS_TEMPO = 1u << 0,
  CLAP_TRANSPORT_HAS_BEATS_TIMELINE = 1u << 1,
  CLAP_TRANSPORT_HAS_SECONDS_TIMELINE = 1u << 2,
  CLAP_TRANSPORT_HAS_TIME_SIGNATURE = 1u << 3,
  CLAP_TRANSPORT_IS_PLAYING = 1u << 4,
  CLAP_TRANSPORT_IS_RECORDING = 1u << 5,
  CLAP_TRANSPORT_IS_LOOP_ACTIVE = 1u << 6,
  CLAP_TRANSPORT_IS_WITHIN_PRE_ROLL = 1u << 7,
};
// Beat and second times are fixed point with 31 fraction bits.
inline constexpr double CLAP_BEATTIME_FACTOR = 2147483648.0;
// For example, 1.5 seconds is stored as 1.5 * 2147483648 = 3221225472. A single whole second is
// already one more than a signed 32-bit integer can hold, hence the 64-bit fields.
inline constexpr double CLAP_SECTIME_FACTOR = 2147483648.0;

// Mixes two number formats: positions, loop points and bar_start are fixed point and need the
// factors above, while tempo and tempo_inc are plain doubles.
struct clap_event_transport {
  clap_event_header header;
  std::uint32_t flags;
  std::int64_t song_pos_beats;
  std::int64_t song_pos_seconds;
  double tempo;
  // Tempo change per sample, which describes a ramp within the block; 0 keeps the tempo constant.
  double tempo_inc;
  std::int64_t loop_start_beats;
  std::int64_t loop_end_beats;
  std::int64_t loop_start_seconds;
  std::int64_t loop_end_seconds;
  std::int64_t bar_start;
  std::int32_t bar_number;
  std::uint16_t tsig_num;
  std::uint16_t tsig_denom;
};

// The three data bytes end at 21, and the header's 4-byte alignment rounds the size up to 24.
struct clap_event_midi {
  clap_event_header header;
  std::uint16_t port_index;
  std::uint8_t data[3];
};

// The host implements the list behind ctx and the plug-in walks it with indexes 0 to size() - 1.
// Events are expected in ascending time order.
struct clap_input_events {
  void* ctx;
  std::uint32_t (*size)(const clap_input_events* list);
  const clap_event_header* (*get)(const clap_input_events* list, std::uint32_t index);
};

// The plug-in calls try_push to send events to the host; false means that the event was not taken.
struct clap_output_events {
  void* ctx;
  bool (*try_push)(const clap_output_events* list, const clap_event_header* event);
};

// Processing.
enum : std::int32_t {
  // Zero is the error value, so a process result must not be read as a zero-means-success status.
  CLAP_PROCESS_ERROR = 0,
  CLAP_PROCESS_CONTINUE = 1,
  CLAP_PROCESS_CONTINUE_IF_NOT_QUIET = 2,
  CLAP_PROCESS_TAIL = 3,
  CLAP_PROCESS_SLEEP = 4,
};

// One port's buffers: data32 or data64 points to an array of channel_count channel pointers,
// depending on the sample format in use.
struct clap_audio_buffer {
  float** data32;
  double** data64;
  std::uint32_t channel_count;
  std::uint32_t latency;
  // One bit per channel, lowest bit first, marking channels whose samples are all equal in this
  // block. Stereo silence could carry 0b11; it is a hint, and the samples must still be filled in.
  std::uint64_t constant_mask;
};

// Everything one process call needs. The input buffers are const, but the output records are not,
// since the plug-in also reports there, for instance through constant_mask.
struct clap_process {
  std::int64_t steady_time;
  std::uint32_t frames_count;
  // May be null, which means the plug-in runs without a host transport.
  const clap_event_transport* transport;
  const clap_audio_buffer* audio_inputs;
  clap_audio_buffer* audio_outputs;
  std::uint32_t audio_inputs_count;
  std::uint32_t audio_outputs_count;
  const clap_input_events* in_events;
  const clap_output_events* out_events;
};

// Streams (state).
struct clap_istream {
  void* ctx;
  // Returns the number of bytes read, 0 at the end and -1 on error. The count may be lower than
  // asked for, so a caller must loop.
  std::int64_t (*read)(const clap_istream* stream, void* buffer, std::uint64_t size);
};
struct clap_ostream {
  void* ctx;
  // May also take fewer bytes than offered; the caller goes on from the returned count, and -1 is
  // an error.
  std::int64_t (*write)(const clap_ostream* stream, const void* buffer, std::uint64_t size);
};

// Plug-in extensions.
struct clap_plugin_state {
  bool (*save)(const clap_plugin* plugin, const clap_ostream* stream);
  bool (*load)(const clap_plugin* plugin, const clap_istream* stream);
};

// The id identifies the parameter, while the index used to fetch this record is only its position
// in the listing.
struct clap_param_info {
  clap_id id;
  std::uint32_t flags;
  void* cookie;
  char name[CLAP_NAME_SIZE];
  char module[CLAP_PATH_SIZE];
  double min_value;
  double max_value;
  double default_value;
};

// Only get_info takes an index from 0 to count() - 1. The other functions take the id found in
// that record, and mixing the two up would compile, as both are 32-bit integers.
struct clap_plugin_params {
  std::uint32_t (*count)(const clap_plugin* plugin);
  bool (*get_info)(const clap_plugin* plugin, std::uint32_t param_index, clap_param_info* param_info);
  bool (*get_value)(const clap_plugin* plugin, clap_id param_id, double* out_value);
  bool (*value_to_text)(const clap_plugin* plugin, clap_id param_id, double value, char* out_buffer,
                        std::uint32_t out_buffer_capacity);
  bool (*text_to_value)(const clap_plugin* plugin, clap_id param_id, const char* param_value_text,
                        double* out_value);
  // Delivers parameter events while no audio is being processed, and must not run at the same time
  // as process.
  void (*flush)(const clap_plugin* plugin, const clap_input_events* in, const clap_output_events* out);
};

struct clap_plugin_latency {
  std::uint32_t (*get)(const clap_plugin* plugin);
};

struct clap_plugin_timer_support {
  void (*on_timer)(const clap_plugin* plugin, clap_id timer_id);
};

// The editor ("clap.gui"). On Linux the window is an X11 window id.
struct clap_window {
  // Names the windowing system and so decides which union member is valid: x11 goes with
  // CLAP_WINDOW_API_X11.
  const char* api;
  union {
    unsigned long x11;
    void* ptr;
  };
};

// The aspect ratio numbers count only when preserve_aspect_ratio is true. Three one-byte flags and
// a byte of padding put them at 4 and 8.
struct clap_gui_resize_hints {
  bool can_resize_horizontally;
  bool can_resize_vertically;
  bool preserve_aspect_ratio;
  std::uint32_t aspect_ratio_width;
  std::uint32_t aspect_ratio_height;
};

// Fifteen function pointers, 120 bytes in all. A window must exist through create before it is
// sized, attached with set_parent and shown, and destroy ends its life.
struct clap_plugin_gui {
  bool (*is_api_supported)(const clap_plugin* plugin, const char* api, bool is_floating);
  bool (*get_preferred_api)(const clap_plugin* plugin, const char** api, bool* is_floating);
  bool (*create)(const clap_plugin* plugin, const char* api, bool is_floating);
  void (*destroy)(const clap_plugin* plugin);
  bool (*set_scale)(const clap_plugin* plugin, double scale);
  bool (*get_size)(const clap_plugin* plugin, std::uint32_t* width, std::uint32_t* height);
  bool (*can_resize)(const clap_plugin* plugin);
  bool (*get_resize_hints)(const clap_plugin* plugin, clap_gui_resize_hints* hints);
  // Both arguments are read and written: the proposed size goes in and the nearest size the
  // plug-in can take comes out.
  bool (*adjust_size)(const clap_plugin* plugin, std::uint32_t* width, std::uint32_t* height);
  bool (*set_size)(const clap_plugin* plugin, std::uint32_t width, std::uint32_t height);
  bool (*set_parent)(const clap_plugin* plugin, const clap_window* window);
  bool (*set_transient)(const clap_plugin* plugin, const clap_window* window);
  void (*suggest_title)(const clap_plugin* plugin, const char* title);
  bool (*show)(const clap_plugin* plugin);
  bool (*hide)(const clap_plugin* plugin);
};

// Descriptors a plug-in watches through the host's main loop.
inline constexpr std::uint32_t CLAP_POSIX_FD_READ = 1u << 0;
inline constexpr std::uint32_t CLAP_POSIX_FD_WRITE = 1u << 1;
inline constexpr std::uint32_t CLAP_POSIX_FD_ERROR = 1u << 2;

struct clap_plugin_posix_fd_support {
  void (*on_fd)(const clap_plugin* plugin, int fd, std::uint32_t flags);
};

// The host's half of the pair: the plug-in registers descriptors here and is told of activity
// through on_fd, with the same flag bits.
struct clap_host_posix_fd_support {
  bool (*register_fd)(const clap_host* host, int fd, std::uint32_t flags);
  bool (*modify_fd)(const clap_host* host, int fd, std::uint32_t flags);
  bool (*unregister_fd)(const clap_host* host, int fd);
};

inline constexpr std::uint32_t CLAP_AUDIO_PORT_IS_MAIN = 1u << 0;

// The name needs no alignment and follows the id directly at 4, so flags land at 4 + 256 = 260.
struct clap_audio_port_info {
  clap_id id;
  char name[CLAP_NAME_SIZE];
  std::uint32_t flags;
  std::uint32_t channel_count;
  const char* port_type;
  // The id of a port in the opposite direction that may share its buffer with this one, or
  // CLAP_INVALID_ID for none.
  clap_id in_place_pair;
};

// Inputs and outputs are numbered separately: is_input picks the direction, and each one starts at
// index 0.
struct clap_plugin_audio_ports {
  std::uint32_t (*count)(const clap_plugin* plugin, bool is_input);
  bool (*get)(const clap_plugin* plugin, std::uint32_t index, bool is_input, clap_audio_port_info* info);
};

// Host extensions this host offers.
struct clap_host_latency {
  void (*changed)(const clap_host* host);
};

// register_timer writes the new id through timer_id, and on_timer later receives that id.
struct clap_host_timer_support {
  bool (*register_timer)(const clap_host* host, std::uint32_t period_ms, clap_id* timer_id);
  bool (*unregister_timer)(const clap_host* host, clap_id timer_id);
};

// A true result from a request means it was accepted, not that the window has already changed.
struct clap_host_gui {
  void (*resize_hints_changed)(const clap_host* host);
  bool (*request_resize)(const clap_host* host, std::uint32_t width, std::uint32_t height);
  bool (*request_show)(const clap_host* host);
  bool (*request_hide)(const clap_host* host);
  void (*closed)(const clap_host* host, bool was_destroyed);
};

}  // extern "C"

// The ids are compared by content, as the plug-in library holds its own copies of these strings at
// other addresses.
inline constexpr const char* CLAP_PLUGIN_FACTORY_ID = "clap.plugin-factory";
inline constexpr const char* CLAP_EXT_STATE = "clap.state";
inline constexpr const char* CLAP_EXT_PARAMS = "clap.params";
inline constexpr const char* CLAP_EXT_LATENCY = "clap.latency";
inline constexpr const char* CLAP_EXT_TIMER_SUPPORT = "clap.timer-support";
inline constexpr const char* CLAP_EXT_AUDIO_PORTS = "clap.audio-ports";
inline constexpr const char* CLAP_EXT_GUI = "clap.gui";
inline constexpr const char* CLAP_EXT_POSIX_FD_SUPPORT = "clap.posix-fd-support";
inline constexpr const char* CLAP_WINDOW_API_X11 = "x11";

// The layouts on the 64-bit targets we build for.
static_assert(sizeof(void*) == 8, "the CLAP layouts below are the LP64 ones");
static_assert(sizeof(clap_version) == 12);
// 12 bytes of version and 4 of padding, then three 8-byte pointers at 16, 24 and 32, make 40.
static_assert(offsetof(clap_plugin_entry, init) == 16 && offsetof(clap_plugin_entry, get_factory) == 32 &&
              sizeof(clap_plugin_entry) == 40);
static_assert(sizeof(clap_plugin_factory) == 24 && offsetof(clap_plugin_factory, create_plugin) == 16);
static_assert(offsetof(clap_plugin_descriptor, id) == 16 && offsetof(clap_plugin_descriptor, features) == 80 &&
              sizeof(clap_plugin_descriptor) == 88);
static_assert(offsetof(clap_host, host_data) == 16 && offsetof(clap_host, get_extension) == 56 &&
              offsetof(clap_host, request_callback) == 80 && sizeof(clap_host) == 88);
static_assert(offsetof(clap_plugin, init) == 16 && offsetof(clap_plugin, process) == 72 &&
              offsetof(clap_plugin, on_main_thread) == 88 && sizeof(clap_plugin) == 96);
static_assert(sizeof(clap_event_header) == 16 && offsetof(clap_event_header, type) == 10);
static_assert(sizeof(clap_event_note) == 40 && offsetof(clap_event_note, key) == 24 &&
              offsetof(clap_event_note, velocity) == 32);
static_assert(sizeof(clap_event_note_expression) == 40 && offsetof(clap_event_note_expression, value) == 32);
static_assert(sizeof(clap_event_param_value) == 56 && offsetof(clap_event_param_value, cookie) == 24 &&
              offsetof(clap_event_param_value, note_id) == 32 && offsetof(clap_event_param_value, value) == 48);
static_assert(sizeof(clap_event_param_gesture) == 20);
static_assert(sizeof(clap_event_transport) == 104 && offsetof(clap_event_transport, song_pos_beats) == 24 &&
              offsetof(clap_event_transport, bar_number) == 96 && offsetof(clap_event_transport, tsig_denom) == 102);
static_assert(sizeof(clap_event_midi) == 24 && offsetof(clap_event_midi, data) == 18);
static_assert(sizeof(clap_input_events) == 24 && sizeof(clap_output_events) == 16);
static_assert(sizeof(clap_audio_buffer) == 32 && offsetof(clap_audio_buffer, channel_count) == 16 &&
              offsetof(clap_audio_buffer, constant_mask) == 24);
static_assert(sizeof(clap_process) == 64 && offsetof(clap_process, transport) == 16 &&
              offsetof(clap_process, audio_inputs_count) == 40 && offsetof(clap_process, in_events) == 48);
static_assert(sizeof(clap_istream) == 16 && sizeof(clap_ostream) == 16);
static_assert(sizeof(clap_plugin_state) == 16);
static_assert(offsetof(clap_param_info, name) == 16 && offsetof(clap_param_info, module) == 272 &&
              offsetof(clap_param_info, min_value) == 1296 && sizeof(clap_param_info) == 1320);
static_assert(sizeof(clap_plugin_params) == 48);
static_assert(offsetof(clap_audio_port_info, flags) == 260 && offsetof(clap_audio_port_info, channel_count) == 264 &&
              offsetof(clap_audio_port_info, port_type) == 272 && sizeof(clap_audio_port_info) == 288);
static_assert(sizeof(clap_plugin_audio_ports) == 16);
static_assert(sizeof(clap_host_timer_support) == 16 && sizeof(clap_host_gui) == 40);
static_assert(sizeof(clap_window) == 16 && offsetof(clap_window, x11) == 8);
static_assert(sizeof(clap_gui_resize_hints) == 12);
// set_parent is the eleventh pointer, so it lies at 10 * 8 = 80, and show, the fourteenth, at 13 *
// 8 = 104. Checking points in the middle catches a dropped or swapped neighbour that the total
// size might not show.
static_assert(sizeof(clap_plugin_gui) == 120 && offsetof(clap_plugin_gui, set_parent) == 80 &&
              offsetof(clap_plugin_gui, show) == 104);
static_assert(sizeof(clap_plugin_posix_fd_support) == 8 && sizeof(clap_host_posix_fd_support) == 24);

}  // namespace kv::plugins::clapabi
