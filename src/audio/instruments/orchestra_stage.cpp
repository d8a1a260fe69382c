/*
 * Keeps the orchestra racks of a render context, one looked up per track id, and carries commands,
 * notes, tempo and audio between them and the engine. Commands and the note target find a rack by
 * its track and pass the work to the orchestra functions. For sound, the block render runs first
 * and the frame function then adds each rack's buffer into the strip the last relink stored.
 * Relinking has to follow a change of the strip rows, since the frame function trusts the stored
 * row and checks only its range.
 */
#include "audio/instruments/orchestra_stage.hpp"

#include <algorithm>
#include <chrono>
#include <span>

#include "audio/engine/install_mailbox.hpp"
#include "audio/engine/render_context.hpp"
#include "audio/engine/strip_views.hpp"
#include "audio/instruments/track_slot_install.hpp"
#include "orchestra/rack/orchestra_rack.hpp"

namespace kv::audio {

namespace {

// Linear scan over the slots, skipping empty ones; the first rack with this track id wins, null
// when there is none.
OrchestraRack* orchestra_of(RenderContext& ctx, std::string_view track_id) noexcept {
  for (Owned<OrchestraRack>& r : ctx.orchestras) {
    if (r && r->track_id == track_id) return r.get();
  }
  return nullptr;
}

void orchestra_stage_install(RenderContext& ctx, AudioCommand::InstallOrchestra& c) noexcept {
  install_for_track_rt(ctx.orchestras, c.rack, c.track_id.view(), kOrchestraSlots,
                       [](const OrchestraRack& old, OrchestraRack& fresh) {
                         // A rack replacing the track's old one takes over its row and load. The
                         // relink below can then still see that the track had a row, and the load
                         // average goes on instead of starting afresh.
                         fresh.strip = old.strip;
                         fresh.load = old.load;
                       });
  // A refused rack stays in the command and is retired with it.
  relink_orchestras_rt(ctx);
  // Runs after the install so that the new rack gets the transport's tempo as well; the others are
  // merely set to it again.
  set_orchestra_tempo_all_rt(ctx, ctx.transport.bpm);
  // The server keeps notes on the general channel until it sees this move.
  if (ctx.installs) ctx.installs->engine_install_applied_rt();
}

}  // namespace

// True says that the command is of a kind handled here, not that it had an effect: a note for a
// track without a rack is dropped and still returns true.
bool apply_orchestra_cmd_rt(RenderContext& ctx, AudioCommand& command) noexcept {
  return std::visit(
      [&](auto& c) -> bool {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, AudioCommand::InstallOrchestra>) {
          orchestra_stage_install(ctx, c);
          return true;
        } else if constexpr (std::is_same_v<T, AudioCommand::OrchNoteOn>) {
          if (OrchestraRack* r = orchestra_of(ctx, c.track_id.view())) {
            // Velocity is scaled so that 127 becomes 1.0 and 64 about 0.504.
            orchestra::orchestra_note_on_rt(*r, c.section, c.note, static_cast<float>(c.velocity) / 127.0F);
          }
          return true;
        } else if constexpr (std::is_same_v<T, AudioCommand::OrchNoteOff>) {
          if (OrchestraRack* r = orchestra_of(ctx, c.track_id.view())) {
            orchestra::orchestra_note_off_rt(*r, c.section, c.note);
          }
          return true;
        } else if constexpr (std::is_same_v<T, AudioCommand::SetOrchSection>) {
          // The list itself stays in the command and is retired with it.
          OrchestraRack* r = orchestra_of(ctx, c.track_id.view());
          if (r != nullptr && c.params) orchestra::set_orch_section_rt(*r, c.section, *c.params);
          return true;
        } else if constexpr (std::is_same_v<T, AudioCommand::OrchControlParam>) {
          if (OrchestraRack* r = orchestra_of(ctx, c.track_id.view())) {
            orchestra::set_orch_param_rt(*r, c.section, c.param_id, c.value);
          }
          return true;
        } else if constexpr (std::is_same_v<T, AudioCommand::OrchControlSeat>) {
          if (OrchestraRack* r = orchestra_of(ctx, c.track_id.view())) {
            orchestra::OrchSeat seat;
            seat.azimuth = c.values[0];
            seat.distance = c.values[1];
            seat.gain = c.values[2];
            seat.standing = c.standing;
            seat.instrument = c.bytes[0];
            seat.board = c.bytes[1];
            seat.poly = c.bytes[2];
            seat.lead_voices = c.bytes[3];
            orchestra::set_orch_seat_rt(*r, c.section, seat);
          }
          return true;
        } else if constexpr (std::is_same_v<T, AudioCommand::OrchControlExpression>) {
          if (OrchestraRack* r = orchestra_of(ctx, c.track_id.view())) {
            orchestra::set_orch_expression_rt(*r, c.section, c.pressure, c.slide, c.bend);
          }
          return true;
        } else {
          return false;
        }
      },
      command.payload);
}

void relink_orchestras_rt(RenderContext& ctx) noexcept {
  const EventTargets t = event_targets_of(ctx);
  for (Owned<OrchestraRack>& r : ctx.orchestras) {
    if (!r) continue;
    // Without a strip lookup every rack gets -1, as if its track had no row.
    const std::int64_t row = t.strip_of != nullptr ? t.strip_of(t.owner, r->track_id) : -1;
    // Its track had a row and has none now (removed): the voices stop.
    if (row < 0 && r->strip >= 0) orchestra::reset_orchestra_rt(*r);
    // Stored after the test above, which needs the old row. Once it is -1, further relinks do not
    // reset the rack again.
    r->strip = row;
  }
}

bool orchestra_note_target_rt(void* owner, std::string_view track_id, std::uint8_t section, std::uint8_t note,
                              float velocity, bool note_on) noexcept {
  // The untyped owner must be the RenderContext itself; nothing checks it.
  auto* ctx = static_cast<RenderContext*>(owner);
  OrchestraRack* r = orchestra_of(*ctx, track_id);
  if (r == nullptr) return false;
  if (note_on) orchestra::orchestra_note_on_rt(*r, section, note, velocity);
  else orchestra::orchestra_note_off_rt(*r, section, note);
  return true;
}

// Resets the racks but keeps them installed, with their strip rows untouched.
void release_orchestras_rt(RenderContext& ctx) noexcept {
  for (Owned<OrchestraRack>& r : ctx.orchestras) {
    if (r) orchestra::reset_orchestra_rt(*r);
  }
}

void set_orchestra_tempo_all_rt(RenderContext& ctx, double bpm) noexcept {
  for (Owned<OrchestraRack>& r : ctx.orchestras) {
    if (r) orchestra::set_orchestra_tempo_rt(*r, bpm);
  }
}

void render_orchestra_stage_rt(RenderContext& ctx, std::uint32_t frames) noexcept {
  if (ctx.orchestras.empty() || frames == 0) return;
  const double block_secs =
      ctx.sample_rate > 0.0F ? static_cast<double>(frames) / static_cast<double>(ctx.sample_rate) : 0.0;
  using Clock = std::chrono::steady_clock;
  for (Owned<OrchestraRack>& r : ctx.orchestras) {
    if (!r) continue;
    // Without a usable sample rate there is no block length to divide by, so the rack still
    // renders but its load keeps its last value.
    if (block_secs <= 0.0) {
      orchestra::render_orchestra_block_rt(*r, frames);
      continue;
    }
    const auto start = Clock::now();
    orchestra::render_orchestra_block_rt(*r, frames);
    const std::chrono::duration<double> d = Clock::now() - start;
    // Moves the load 8 % of the way to this block's share of real time. With 480 frames at 48000
    // Hz the block lasts 10 ms; a render of 2.5 ms is 0.25, and a load of 0 becomes 0.02.
    r->load += static_cast<float>(d.count() / block_secs - static_cast<double>(r->load)) * 0.08F;
  }
}

void add_orchestra_frame_rt(RenderContext& ctx, const StripInputs& strips, std::size_t frame) noexcept {
  for (Owned<OrchestraRack>& r : ctx.orchestras) {
    if (!r || r->strip < 0 || static_cast<std::size_t>(r->strip) >= strips.count) continue;
    // The buffer interleaves left and right: frame 3 reads samples 6 and 7, so a buffer shorter
    // than 8 is skipped.
    if (2 * frame + 1 >= r->buffer.size()) continue;
    const StripInput in = strip_input_rt(strips, static_cast<std::size_t>(r->strip));
    if (frame >= in.left.size()) continue;
    in.left[frame] += r->buffer[2 * frame];
    // A strip whose right input is shorter than its left gets the left sample alone.
    if (frame < in.right.size()) in.right[frame] += r->buffer[2 * frame + 1];
  }
}

bool orchestras_sounding_rt(const RenderContext& ctx) noexcept {
  return std::any_of(ctx.orchestras.begin(), ctx.orchestras.end(),
                     [](const Owned<OrchestraRack>& r) { return r && r->sounding; });
}

}  // namespace kv::audio
