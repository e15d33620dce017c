// The program's entry and its command dispatcher.
#pragma once

#include <span>

#include "ipc/dispatch.hpp"
#include "ipc/page_call.hpp"

namespace pelmo {

// Builds the shell and runs its event loop; ends the process itself and never returns.
[[noreturn]] void run();

// Handles a page call whose command is one of the program's own. Returns false, leaving the
// call unanswered, when the name matches no command (the shell then rejects it with
// "Command <name> not found"). Otherwise the call is answered exactly once, here or by the
// task started for it. `app` receives the events the command emits; it must outlive the
// tasks of the two download commands (the shell's application lives until the process ends).
bool dispatch_command(ipc::PageCall& call, ipc::EventSink& app);

// The command table: exactly the commands whose bodies exist.
std::span<const ipc::CommandRow> command_table();

}  // namespace pelmo
