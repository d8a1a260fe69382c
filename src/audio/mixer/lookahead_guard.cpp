#include "audio/mixer/lookahead_guard.hpp"

#include <algorithm>
#include <chrono>
#include <deque>
#include <map>
#include <thread>

#include "audio/engine/render_context.hpp"
#include "core/log/log.hpp"
#include "platform/thread.hpp"

namespace kv::audio {

GuardKey GuardKey::make(std::string id) {
  GuardKey key;
  key.rec_ = new Record{std::move(id)};
  return key;
}

void GuardKey::reset() noexcept {
  Record* r = std::exchange(rec_, nullptr);
  if (r != nullptr && r->owners.fetch_sub(1, std::memory_order_acq_rel) == 1) delete r;
}

bool GuardKey::release_unless_last() noexcept {
  if (rec_ == nullptr) return true;
  std::uint32_t n = rec_->owners.load(std::memory_order_acquire);
  // Only a holder can add an owner, so a count of 1 seen here is ours alone
  // and stays 1: no other thread can make this share the last one after the
  // check.
  while (n > 1) {
    if (rec_->owners.compare_exchange_weak(n, n - 1, std::memory_order_acq_rel, std::memory_order_acquire)) {
      rec_ = nullptr;
      return true;
    }
  }
  return false;
}

namespace {

struct GuardEntry {
  GuardKey key;
  core::BoundedSender<LookaheadBlockPtr> results;
  core::BoundedReceiver<LookaheadRequest> requests;
  core::BoundedReceiver<LookaheadBlockPtr> recycle;
  Owned<plugins::PluginInstrument> instrument;
};

LookaheadBlockPtr new_block() {
  auto b = std::make_unique<LookaheadBlock>();
  b->left.assign(kLookaheadBlockFrames, 0.0F);
  b->right.assign(kLookaheadBlockFrames, 0.0F);
  return b;
}

struct Worker {
  std::map<std::string, GuardEntry, std::less<>> entries;
  // Replies the reply channel had no room for: kept and offered again, so
  // an instrument travelling back is never lost.
  std::deque<GuardReply> pending;
  LookaheadBlockPtr scratch = new_block();

  void reply(core::BoundedSender<GuardReply>& tx, GuardReply r) {
    if (!pending.empty()) {
      pending.push_back(std::move(r));
      return;
    }
    auto sent = tx.try_send(std::move(r));
    if (!sent && sent.error().reason == core::TrySendError::Full) pending.push_back(std::move(sent.error().value));
  }

  void flush(core::BoundedSender<GuardReply>& tx) {
    while (!pending.empty()) {
      auto sent = tx.try_send(std::move(pending.front()));
      if (!sent) {
        if (sent.error().reason == core::TrySendError::Full) pending.front() = std::move(sent.error().value);
        else pending.pop_front();  // the audio side is gone
        return;
      }
      pending.pop_front();
    }
  }

  void handle(GuardControl c, core::BoundedSender<GuardReply>& tx) {
    if (!c.key) return;
    if (c.instrument) {
      auto [req_tx, req_rx] = core::bounded_channel<LookaheadRequest>(kLookaheadLinkCapacity);
      auto [res_tx, res_rx] = core::bounded_channel<LookaheadBlockPtr>(kLookaheadLinkCapacity);
      auto [rec_tx, rec_rx] = core::bounded_channel<LookaheadBlockPtr>(kLookaheadLinkCapacity);
      for (std::size_t i = 0; i < kLookaheadLinkCapacity; ++i) (void)rec_tx.try_send(new_block());
      entries.insert_or_assign(*c.key, GuardEntry{c.key, std::move(res_tx), std::move(req_rx), std::move(rec_rx),
                                                  std::move(c.instrument)});
      GuardReply r;
      r.kind = GuardReply::Kind::Registered;
      r.key = c.key;
      r.link = make_owned<GuardHandle>(GuardHandle{std::move(rec_tx), std::move(req_tx), std::move(res_rx)});
      reply(tx, std::move(r));
      return;
    }
    auto it = entries.find(*c.key);
    if (it == entries.end()) return;  // not registered (or only a key handed back to be freed here)
    GuardEntry entry = std::move(it->second);
    entries.erase(it);
    entry.instrument->all_notes_off();
    GuardReply r;
    r.kind = GuardReply::Kind::Returned;
    r.key = entry.key;
    r.instrument = std::move(entry.instrument);
    reply(tx, std::move(r));
  }

  void render(GuardEntry& e, const LookaheadRequest& req) {
    LookaheadBlockPtr block;
    if (auto got = e.recycle.try_recv()) block = std::move(*got);
    LookaheadBlock& out = block ? *block : *scratch;
    const std::size_t n = std::min<std::uint64_t>(kLookaheadBlockFrames, req.frames);
    std::fill_n(out.left.data(), n, 0.0F);
    std::fill_n(out.right.data(), n, 0.0F);
    // Every block: a plug-in may have reset the FPU mode in the last one.
    platform::enable_flush_to_zero();
    if (req.resync != 0) e.instrument->all_notes_off();
    e.instrument->set_transport(req.transport);
    e.instrument->process(out.left.data(), out.right.data(), static_cast<std::uint32_t>(n), req.events.data(),
                          std::min<std::uint64_t>(req.event_count, plugins::kMaxPluginEvents));
    out.frames = n;
    if (block) (void)e.results.try_send(std::move(block));  // refused: freed here
  }
};

}  // namespace

// The guard's work on the audio thread: an object that would lose its last
// owner here goes to the collector or back to the worker instead.
void dispose_key_rt(LookaheadHandle& h, GuardKey& key) noexcept {
  if (!key || key.release_unless_last()) return;
  auto sent = h.control.try_send(GuardControl{std::move(key), nullptr});
  if (sent) return;
  if (h.parked_keys.size() < h.parked_keys.capacity()) {
    h.parked_keys.push_back(std::move(sent.error().value.key));
  } else {
    // Every parking place taken: keep it rather than free it here.
    new (&sent.error().value.key) GuardKey();  // NOLINT: deliberate leak of one key
  }
}

namespace {

void retry_parked_keys_rt(LookaheadHandle& h) noexcept {
  while (!h.parked_keys.empty()) {
    // Moved, not copied: a copy left behind could become the last share
    // once the worker has dropped its own, and go here.
    auto sent = h.control.try_send(GuardControl{std::move(h.parked_keys.back()), nullptr});
    if (!sent) {
      h.parked_keys.back() = std::move(sent.error().value.key);
      return;
    }
    h.parked_keys.pop_back();  // empty now; the worker owns the key
  }
}

void retire_link_rt(RenderContext& ctx, Owned<GuardHandle>& link) noexcept {
  if (link) retire_or_drop_rt(ctx, RetiredObject(std::in_place_index<3>, std::move(link)));
}

void apply_reply_rt(RenderContext& ctx, LookaheadHandle& h, GuardReply& reply) noexcept {
  MixerTopology& m = *ctx.mixer;
  const std::size_t r = reply.key ? row_of(m, *reply.key) : kNoRow;
  if (reply.kind == GuardReply::Kind::Registered) {
    if (r != kNoRow && m.rows[r].guard_state == GuardState::Guarded && !m.rows[r].guard_link) {
      m.rows[r].guard_link = std::move(reply.link);
    } else {
      retire_link_rt(ctx, reply.link);
      GuardKey key = reply.key;
      auto sent = h.control.try_send(GuardControl{std::move(key), nullptr});
      (void)sent;  // the reply still holds the key; a refused release is asked for by the strip walk
    }
  } else {
    if (r == kNoRow || m.rows[r].discard_on_return) {
      if (r != kNoRow) m.rows[r].discard_on_return = false;
      if (reply.instrument) retire_or_drop_rt(ctx, RetiredObject(std::in_place_index<1>, std::move(reply.instrument)));
    } else {
      TrackStrip& s = m.rows[r];
      s.instrument = std::move(reply.instrument);
      s.guard_state = GuardState::None;
      s.guarded_latency = 0;
      s.guard_resync = false;
      // The notes queued for this block are the returned instrument's to
      // play: a note-off among them must reach it.
      ctx.latency_dirty = true;
    }
  }
  dispose_key_rt(h, reply.key);
}

bool guard_allowed(const TrackStrip& s, bool enabled, double now_ms) noexcept {
  return enabled && !s.input_monitored && s.routes.empty() && now_ms - s.last_live_note_ms > kGuardIdleMs;
}

}  // namespace

void run_lookahead_guard(core::BoundedReceiver<GuardControl> control, core::BoundedSender<GuardReply> replies) {
  Worker w;
  for (;;) {
    w.flush(replies);
    if (w.entries.empty() && w.pending.empty()) {
      auto c = control.recv_timeout(std::chrono::milliseconds(1000));
      if (c) {
        w.handle(std::move(*c), replies);
      } else if (c.error() == core::TryRecvError::Disconnected) {
        break;
      }
      continue;
    }
    auto c = control.try_recv();
    if (c) {
      w.handle(std::move(*c), replies);
      continue;
    }
    if (c.error() == core::TryRecvError::Disconnected) break;
    bool rendered = false;
    for (auto& [key, entry] : w.entries) {
      if (auto req = entry.requests.try_recv()) {
        w.render(entry, *req);
        rendered = true;
      }
    }
    if (!rendered) std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
}

LookaheadChannels new_lookahead_channels() {
  auto [control_tx, control_rx] = core::bounded_channel<GuardControl>(kLookaheadControlCapacity);
  auto [reply_tx, reply_rx] = core::bounded_channel<GuardReply>(kLookaheadReplyCapacity);
  auto handle = std::make_shared<LookaheadHandle>();
  handle->control = std::move(control_tx);
  handle->replies = std::move(reply_rx);
  handle->parked_keys.reserve(kLookaheadControlCapacity);
  return {std::move(handle), std::move(control_rx), std::move(reply_tx)};
}

std::shared_ptr<LookaheadHandle> start_lookahead_guard() {
  LookaheadChannels ch = new_lookahead_channels();
  const auto err = platform::spawn_detached_thread(
      "kv-lookahead", [rx = std::move(ch.control_rx), tx = std::move(ch.reply_tx)]() mutable {
        (void)platform::raise_realtime_priority(platform::RtRank::Worker);
        platform::enable_flush_to_zero();
        run_lookahead_guard(std::move(rx), std::move(tx));
      });
  if (err) return nullptr;
  core::logger(core::LogTarget::Audio).info("Lookahead guard: worker resident (feature off until enabled)");
  return std::move(ch.handle);
}

void release_guard_link_rt(RenderContext& ctx, TrackStrip& s) noexcept {
  if (!ctx.lookahead) return;
  retire_link_rt(ctx, s.guard_link);
  auto sent = ctx.lookahead->control.try_send(GuardControl{s.key, nullptr});
  if (sent) s.guard_state = GuardState::ReleasePending;
}

void note_live_activity_rt(RenderContext& ctx, TrackStrip& s, double arrival_ms) noexcept {
  s.last_live_note_ms = arrival_ms;
  if (s.guard_state == GuardState::Guarded) release_guard_link_rt(ctx, s);
}

void run_lookahead_steps_rt(RenderContext& ctx, double now_ms) noexcept {
  if (!ctx.lookahead || !ctx.mixer) return;
  LookaheadHandle& h = *ctx.lookahead;
  retry_parked_keys_rt(h);
  for (;;) {
    auto reply = h.replies.try_recv();
    if (!reply) break;
    apply_reply_rt(ctx, h, *reply);
  }
  for (TrackStrip& s : ctx.mixer->rows) {
    if (s.guard_state == GuardState::Guarded) {
      if (!guard_allowed(s, ctx.lookahead_enabled, now_ms)) release_guard_link_rt(ctx, s);
    } else if (s.guard_state == GuardState::None && s.instrument && guard_allowed(s, ctx.lookahead_enabled, now_ms)) {
      s.instrument->all_notes_off();
      const std::uint32_t latency = s.instrument->latency_samples();
      auto sent = h.control.try_send(GuardControl{s.key, std::move(s.instrument)});
      if (sent) {
        s.guard_state = GuardState::Guarded;
        s.guarded_latency = latency;
        ctx.latency_dirty = true;
      } else {
        // Not delivered: the instrument stays on its strip and plays
        // directly; the hand-over is tried again on a later block.
        s.instrument = std::move(sent.error().value.instrument);
      }
    }
  }
}

}  // namespace kv::audio
