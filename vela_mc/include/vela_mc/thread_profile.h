// The thread list both consoles print (cpu_profile): a heading, a rule, one line per thread of
// the calling device's registry, then an empty text packet.
#pragma once

#include <string_view>

#include "vela_mc/commands_handler.h"

namespace commands {

// Thread-state names by the thread's state number; "?" beyond the table.
std::string_view thread_state_name(unsigned state);

// Prints the thread list through the handler's text packets.
void print_thread_profile(CommandsHandler& console);

}  // namespace commands
