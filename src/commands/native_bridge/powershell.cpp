/*
 * Runs the given script through the system's PowerShell with no profile and no prompts, returning
 * its captured output or error text.
 */
#include "commands/native_bridge/powershell.hpp"

namespace pelmo::commands {

std::expected<platform::CapturedOutput, std::string> run_powershell_query(std::string_view script) {
  return platform::run_captured({platform::system_program(platform::SystemProgram::powershell),
                                 {"-NoProfile", "-NonInteractive", "-Command", std::string(script)}});
}

}  // namespace pelmo::commands
