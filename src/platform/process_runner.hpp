// Starts child processes without a console window: captured and waited for, inherited and
// waited for, or detached. Programs are named by path, or by a bare name found on PATH.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace pelmo::platform {

struct ProcessCommand {
  std::filesystem::path program;   // a bare name is looked up on PATH
  std::vector<std::string> args;   // exact argument list, UTF-8, without the program itself
};

struct CapturedOutput {
  // The exit status as the operating system reports it: on Windows the 32-bit exit code
  // (as its bit pattern), on Linux the exit status; none when the child was ended by a signal.
  std::optional<std::uint32_t> exit_code;
  std::string stdout_bytes;
  std::string stderr_bytes;
};

// The Windows programs that the commands start. On Windows each is named by its full path under
// the Windows folder as the system reports it: a bare name would be looked for in the program's
// own folder and the current folder first, where someone may have planted a copy. The Linux
// stand-in names them bare, so that the fakes the tests put on PATH are found.
enum class SystemProgram { powershell, explorer };
std::filesystem::path system_program(SystemProgram program);

// Runs the program with standard output and standard error captured, and waits for it.
// A start failure is the operating system's error text.
std::expected<CapturedOutput, std::string> run_captured(const ProcessCommand& command);

// Runs the program with the caller's standard handles and waits for it.
std::expected<std::optional<std::uint32_t>, std::string> run_inherited(const ProcessCommand& command);

// Starts the program and releases it at once: nobody waits for it.
std::expected<void, std::string> spawn_detached(const ProcessCommand& command);

}  // namespace pelmo::platform
