// The web-view application shell: builds the application from the configuration and runs it.
#pragma once

#include <expected>
#include <string>

#include "shell/bridge.hpp"
#include "shell/context.hpp"

namespace pelmo::shell {

// Builds the window system, the plugins and the window "main", then runs the event loop on the
// calling (main) thread. Returns the process exit code when the loop ends, or the description
// of the failure that stopped the build before any window was shown.
std::expected<int, std::string> run_shell(ShellContext context, Bridge::Dispatcher dispatcher);

}  // namespace pelmo::shell
