// The work of pelmo-invoke, apart from its main() so that tests can drive it with a table of
// their own.
#pragma once

#include <functional>
#include <ostream>
#include <span>
#include <string>

#include "ipc/page_call.hpp"

namespace pelmo::tools {

using Dispatcher = std::function<bool(ipc::PageCall&, ipc::EventSink&)>;

// args: the tool's arguments after its own name ([--stay <seconds>] <command> [<json arguments>]). Runs the call
// through `dispatch`, waits for its answer, writes {"ok":<reply>} or {"err":<rejection>} and a
// line feed to `out`, and each event as "<event> <payload as compact JSON>" to `err`.
// With --stay, waits that long after the answer before returning.
// Returns the exit code: 0 once the call was answered, 2 when the arguments are unusable.
int invoke(std::span<const std::string> args, const Dispatcher& dispatch, std::ostream& out, std::ostream& err);

}  // namespace pelmo::tools
