// Windows PowerShell runs of the Codex steps: without a profile, non-interactive, waited for.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "platform/process_runner.hpp"

namespace pelmo::commands {

// Runs "powershell -NoProfile -NonInteractive -Command <script>" with both outputs captured.
std::expected<platform::CapturedOutput, std::string> run_powershell_query(std::string_view script);

}  // namespace pelmo::commands
