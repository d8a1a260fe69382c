// A CLAP instance's state as a blob: saved through the plug-in's output
// stream into bytes, loaded back through an input stream over them.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "core/log/log.hpp"
#include "plugins/clap_extension.hpp"
#include "plugins/clap_instance.hpp"

namespace kv::plugins {

using namespace clapabi;

namespace {

struct ByteSink {
  std::vector<std::uint8_t> bytes;
};
// Appends the plug-in's chunk to the sink, so a state written in several calls ends up joined in
// order. The size is capped at INT64_MAX because the count goes back signed, and a negative result
// would read as an error.
std::int64_t sink_write(const clap_ostream* stream, const void* buffer, std::uint64_t size) {
  auto* sink = static_cast<ByteSink*>(stream->ctx);
  const auto n = std::min<std::uint64_t>(size, static_cast<std::uint64_t>(INT64_MAX));
  const auto* p = static_cast<const std::uint8_t*>(buffer);
  sink->bytes.insert(sink->bytes.end(), p, p + n);
  return static_cast<std::int64_t>(n);
}

struct ByteSource {
  const std::vector<std::uint8_t>* bytes;
  std::size_t pos = 0;
};
// Hands out the next unread bytes and moves `pos` past them. `pos` never passes the blob's size,
// so `left` cannot wrap. With a 10-byte blob and reads of 8, the plug-in gets 8, then 2, then 0,
// which means end of stream.
std::int64_t source_read(const clap_istream* stream, void* buffer, std::uint64_t size) {
  auto* src = static_cast<ByteSource*>(stream->ctx);
  const std::size_t left = src->bytes->size() - src->pos;
  const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(size, left));
  // An empty blob may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (n > 0) std::memcpy(buffer, src->bytes->data() + src->pos, n);
  src->pos += n;
  return static_cast<std::int64_t>(n);
}

}  // namespace

std::optional<std::vector<std::uint8_t>> save_clap_state(ClapInstance& instance) {
  const auto* state = plugin_extension<clap_plugin_state>(instance.plugin, CLAP_EXT_STATE);
  if (state == nullptr) return std::nullopt;
  ByteSink sink;
  const clap_ostream stream{&sink, sink_write};
  if (state->save == nullptr || !state->save(instance.plugin, &stream)) {
    kv::core::logger(kv::core::LogTarget::Audio).warn("CLAP save_state failed: the plugin refused to save its state");
    return std::nullopt;
  }
  // The move is needed: a member of a local is not moved implicitly on return, so the whole blob
  // would be copied.
  return std::move(sink.bytes);
}

bool load_clap_state(ClapInstance& instance, const std::vector<std::uint8_t>& blob) {
  const auto* state = plugin_extension<clap_plugin_state>(instance.plugin, CLAP_EXT_STATE);
  if (state == nullptr) return false;
  // The source only borrows the blob, which must stay unchanged until the plug-in's load returns.
  ByteSource source{&blob};
  const clap_istream stream{&source, source_read};
  if (state->load == nullptr || !state->load(instance.plugin, &stream)) {
    kv::core::logger(kv::core::LogTarget::Audio).warn("CLAP load_state failed: the plugin refused the state it was given");
    return false;
  }
  return true;
}

}  // namespace kv::plugins
