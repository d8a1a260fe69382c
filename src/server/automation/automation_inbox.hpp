// What other tasks tell the automation task between two of its ticks: the
// strips a mixer command has just set (the lane's value must go again), the
// targets a command was held for, and
// the targets a transport start gave their lanes' values ahead of its first
// block (the task takes them over, to put them back when the transport
// stops or their lanes go). Held under its own lock, taken alone.
#pragma once

#include <cstdint>
#include <set>
#include <string>

namespace kv::server {

struct AutomationInbox {
    // Tracks whose fader, pan or mute a command set since the last tick.
    std::set<std::string> faders;
    std::set<std::string> pans;
    std::set<std::string> mutes;

    // The latest start's transport generation (0: none since the last
    // tick) and what it sent: strips, and effect chains whose lane values
    // went out in a record the session does not hold.
    std::uint32_t start_generation = 0;
    std::set<std::string> start_gains;
    std::set<std::string> start_pans;
    std::set<std::string> start_mutes;
    std::set<std::string> start_fx_tracks;
    bool start_master_fx = false;

    // Targets a command was only stored for, a lane reading them: the task
    // takes them over, to give the stored value back when the lane goes or
    // the transport stops, even before it has played the lane itself.
    std::set<std::string> held_gains;
    std::set<std::string> held_pans;
    std::set<std::string> held_mutes;
    std::set<std::string> held_fx_tracks;
    bool held_master_fx = false;

    // It also sent the loop start's values for a wrap.
    bool start_loop_values = false;
};

}  // namespace kv::server
