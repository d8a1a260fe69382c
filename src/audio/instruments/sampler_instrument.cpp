#include "audio/instruments/sampler_instrument.hpp"

#include <new>
#include <utility>

namespace kv::audio {

core::Result<Owned<SamplerInstrument>> build_sampler_instrument(std::string track_id, SharedSamplerPatch patch) {
  try {
    if (!patch) patch = std::make_shared<const SamplerPatchData>();
    Owned<SamplerInstrument> instrument = make_owned<SamplerInstrument>();
    // Note-on fills these only up to the room reserved here, so the audio
    // thread never grows them.
    instrument->round_robin.reserve(kSamplerRoundRobinSlots);
    instrument->candidates.reserve(kSamplerCandidates);
    instrument->patch = std::move(patch);
    instrument->track_id = std::move(track_id);
    return instrument;
  } catch (const std::bad_alloc&) {
    return core::fail("not enough memory to build a sampler instrument");
  }
}

}  // namespace kv::audio
