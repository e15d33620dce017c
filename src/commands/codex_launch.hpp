// Detection and launch of the Codex desktop application.
// Bodies: src/commands/native_bridge/codex_detection.cpp and codex_launch.cpp.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ipc/records.hpp"
#include "support/command_line.hpp"

namespace pelmo::commands {

// What a launch adds to Codex's command line, after the workspace.
struct LaunchOptions {
  std::vector<std::string> extra_args;
};

// ---- Detection ------------------------------------------------------------------------------

// Never fails: nothing found is {installed: false, path: null}.
ipc::CodexInstallation detect_codex_installation();

// The installed "OpenAI.Codex" package's activation id ("<package family name>!App"), or none.
std::optional<std::string> windows_codex_appx_activation_id();

// For each install location PowerShell prints: <location>\app\Codex.exe. Empty on any failure.
std::vector<std::filesystem::path> windows_codex_appx_candidate_paths();

// The step of windows_codex_appx_candidate_paths that turns PowerShell's output into paths.
std::vector<std::filesystem::path> appx_codex_exe_candidates(std::string_view stdout_bytes);

// The first candidate that is an existing regular file named codex.exe (any ASCII case) with no
// component named resources (any ASCII case); installed false when none is.
ipc::CodexInstallation first_codex_exe(const std::vector<std::filesystem::path>& candidates);

// A PowerShell query's output: decoded as UTF-8 (U+FFFD for invalid bytes), split at line feeds,
// each line trimmed; blank lines are dropped.
std::vector<std::string> powershell_output_lines(std::string_view stdout_bytes);

// "exit code: 1"; "exit code: 0xc0000005" when the top bit is set.
std::string exit_status_text(std::optional<std::uint32_t> exit_code);

// ---- Launch ---------------------------------------------------------------------------------

std::expected<ipc::CodexInstallation, std::string> launch_codex(const std::optional<std::filesystem::path>& workspace,
                                                                 bool restart, const LaunchOptions& options);

// launch_codex with empty options.
std::expected<ipc::CodexInstallation, std::string> relaunch_codex(const std::optional<std::filesystem::path>& workspace,
                                                                   bool restart);

// Stops a running Codex desktop process through PowerShell, then pauses 1.2 seconds. Never fails.
void stop_running_codex();

// The quoting of one argument for the command line the activation hands to Codex.
using text::quote_windows_arg;

// A PowerShell single-quoted literal of the text: no expansion happens inside it.
std::string powershell_literal(std::string_view text);

}  // namespace pelmo::commands
