// The shell's plugins that need no window system: process, app and path.
#pragma once

#include "shell/bridge.hpp"
#include "shell/context.hpp"

namespace pelmo::shell {

void add_process_plugin(Bridge& bridge);
void add_app_plugin(Bridge& bridge, const ShellContext& context);
void add_path_plugin(Bridge& bridge);

// The version of the shell itself (reported by "plugin:app|shell_version").
inline constexpr std::string_view shell_version = "1.0.0";

}  // namespace pelmo::shell
