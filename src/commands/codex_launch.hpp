// Detection and launch of the Codex desktop application.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "ipc/records.hpp"

namespace pelmo::commands {

// What a launch adds to Codex's command line, after the workspace.
struct LaunchOptions {
  std::vector<std::string> extra_args;
};

// Never fails: nothing found is {installed: false, path: null}.
ipc::CodexInstallation detect_codex_installation();

std::expected<ipc::CodexInstallation, std::string> launch_codex(const std::optional<std::filesystem::path>& workspace,
                                                                 bool restart, const LaunchOptions& options);

// launch_codex with empty options.
std::expected<ipc::CodexInstallation, std::string> relaunch_codex(const std::optional<std::filesystem::path>& workspace,
                                                                   bool restart);

}  // namespace pelmo::commands
