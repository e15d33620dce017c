// The launch of Codex for a signed-in user: the config proxy first, then Codex with its arguments.
#pragma once

#include <expected>
#include <string>

#include "commands/codex_config_proxy/config_proxy.hpp"
#include "ipc/records.hpp"

namespace pelmo::commands {

std::expected<ipc::CodexDesktopLaunchResult, std::string> launch_codex_desktop(
    const ipc::CodexDesktopLaunchInput& input, const proxy::ConfigProxySettings& proxy_settings = {});

}  // namespace pelmo::commands
