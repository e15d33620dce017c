// The 13 commands' argument specifications and the reading of a call's arguments by key.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ipc/page_call.hpp"
#include "ipc/records.hpp"

namespace pelmo::ipc {

enum class ArgumentType {
  text,
  codex_desktop_launch_input,
  codex_desktop_input,
  codex_config_input,
  scenario_install_input,
  installer_download_input,
};

struct ArgumentSpec {
  std::string_view key;
  ArgumentType type;
};

enum class RunMode {
  calling_thread,  // the body runs inside dispatch_command
  task,            // the whole call moves into a task on the asynchronous runtime
};

struct CommandSpec {
  std::string_view name;
  std::span<const ArgumentSpec> arguments;  // in reading order
  RunMode mode;
};

// The 13 commands in the order in which names are tested (by length).
std::span<const CommandSpec> command_specs();

// Matches a name whole, byte for byte: candidates are selected by length, then compared.
const CommandSpec* find_command_spec(std::string_view name);

// One read argument: the text of "account" / "token", or the record of "input".
using ArgumentValue = std::variant<std::string, CodexDesktopLaunchInput, CodexDesktopInput, CodexConfigInput,
                                   ScenarioInstallInput, InstallerDownloadInput>;

// "invalid args `<key>` for command `<command>`: <detail>"
std::string invalid_args_text(std::string_view command, std::string_view key, std::string_view detail);

// Reads one argument by key; the error is the whole invalid-args text.
std::expected<ArgumentValue, std::string> read_argument(std::string_view command, const ArgumentSpec& spec,
                                                        const PageCall::Arguments& args);

// Reads every argument in order; the first failure is the answer and nothing after it is read.
std::expected<std::vector<ArgumentValue>, std::string> read_arguments(const CommandSpec& command,
                                                                      const PageCall::Arguments& args);

}  // namespace pelmo::ipc
