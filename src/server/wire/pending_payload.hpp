// The record of a recognised command kind whose fields are not described
// here yet: its payload is kept whole, with every text owned, so that the
// reader of that kind can be added later without touching the envelope.
#pragma once

#include "core/reader/buffered_value.hpp"

namespace kv::server::action {

struct PendingPayload {
    core::CommandPayload payload;
};

}  // namespace kv::server::action
