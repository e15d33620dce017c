/*
 * Keeps the fixed table of page-callable commands, each with its ordered argument keys and types,
 * and whether it runs on the calling thread or as a task. It also turns a page call's JSON object
 * into typed values. read_arguments reads each declared key in turn through read_argument, which
 * requires a JSON object holding the key. convert then checks the value against the key's type.
 * The first failing key ends the read.
 */
#include "ipc/arguments.hpp"

#include <array>

namespace pelmo::ipc {
namespace {

using T = ArgumentType;

// Argument lists shared by the commands below; values come back in the order of the list.
constexpr std::array<ArgumentSpec, 0> no_arguments{};
constexpr std::array<ArgumentSpec, 1> account{{{"account", T::text}}};
constexpr std::array<ArgumentSpec, 2> account_token{{{"account", T::text}, {"token", T::text}}};
constexpr std::array<ArgumentSpec, 1> launch_input{{{"input", T::codex_desktop_launch_input}}};
constexpr std::array<ArgumentSpec, 1> desktop_input{{{"input", T::codex_desktop_input}}};
constexpr std::array<ArgumentSpec, 1> config_input{{{"input", T::codex_config_input}}};
constexpr std::array<ArgumentSpec, 1> scenario_input{{{"input", T::scenario_install_input}}};
constexpr std::array<ArgumentSpec, 1> download_input{{{"input", T::installer_download_input}}};

// Only the two download commands run as tasks. Keep the array size 13 equal to the number of
// entries listed.
constexpr std::array<CommandSpec, 13> specs{{
    {"launch_codex", no_arguments, RunMode::calling_thread},
    {"save_assistant_token", account_token, RunMode::calling_thread},
    {"launch_codex_desktop", launch_input, RunMode::calling_thread},
    {"load_assistant_session", account, RunMode::calling_thread},
    {"clear_assistant_session", account, RunMode::calling_thread},
    {"check_pelmo_codex_config", config_input, RunMode::calling_thread},
    {"detect_codex_installation", no_arguments, RunMode::calling_thread},
    {"open_downloaded_installer", download_input, RunMode::calling_thread},
    {"download_and_install_codex", download_input, RunMode::task},
    {"download_and_open_installer", download_input, RunMode::task},
    {"prepare_pelmo_codex_desktop", desktop_input, RunMode::calling_thread},
    {"initialize_pelmo_codex_config", config_input, RunMode::calling_thread},
    {"install_selected_pelmo_scenarios", scenario_input, RunMode::calling_thread},
}};

// Wraps a record read by read_record, passing its error text through unchanged.
template <typename Record>
std::expected<ArgumentValue, std::string> read_as(const nlohmann::json& value) {
  auto record = read_record<Record>(value);
  if (!record) return std::unexpected(std::move(record.error()));
  return ArgumentValue(std::move(*record));
}

// The value's detail text when it does not fit the argument's type.
std::expected<ArgumentValue, std::string> convert(ArgumentType type, const nlohmann::json& value) {
  // Every case returns, so the last line is reached only for a value outside the enumeration.
  switch (type) {
    case T::text:
      // Only a JSON string is taken as text; a number such as 5 is refused, not converted.
      if (!value.is_string()) return std::unexpected(invalid_type_text(value, "a string"));
      return ArgumentValue(value.get<std::string>());
    case T::codex_desktop_launch_input: return read_as<CodexDesktopLaunchInput>(value);
    case T::codex_desktop_input: return read_as<CodexDesktopInput>(value);
    case T::codex_config_input: return read_as<CodexConfigInput>(value);
    case T::scenario_install_input: return read_as<ScenarioInstallInput>(value);
    case T::installer_download_input: return read_as<InstallerDownloadInput>(value);
  }
  return std::unexpected(std::string("unknown argument type"));
}

}  // namespace

std::span<const CommandSpec> command_specs() { return specs; }

const CommandSpec* find_command_spec(std::string_view name) {
  // Table names run from 12 (launch_codex) to 32 (install_selected_pelmo_scenarios) characters, so
  // other lengths are refused without a search; a new name outside that range must widen it.
  if (name.size() < 12 || name.size() > 32) return nullptr;
  for (const auto& spec : specs) {
    if (spec.name.size() == name.size() && spec.name == name) return &spec;
  }
  return nullptr;
}

// For command c, key token and detail d this gives: invalid args `token` for command `c`: d.
std::string invalid_args_text(std::string_view command, std::string_view key, std::string_view detail) {
  std::string text = "invalid args `";
  text += key;
  text += "` for command `";
  text += command;
  text += "`: ";
  text += detail;
  return text;
}

std::expected<ArgumentValue, std::string> read_argument(std::string_view command, const ArgumentSpec& spec,
                                                        const PageCall::Arguments& args) {
  const auto fail = [&](std::string_view detail) {
    return std::unexpected(invalid_args_text(command, spec.key, detail));
  };
  const auto* json = std::get_if<nlohmann::json>(&args);
  // A bytes payload carries no keys, so every declared argument fails here.
  if (!json) {
    return fail("command " + std::string(command) + " expected a value for key " + std::string(spec.key) +
                " but the IPC call used a bytes payload");
  }
  // A non-object value and an object lacking the key give the same detail; extra keys are ignored.
  const auto missing = "command " + std::string(command) + " missing required key " + std::string(spec.key);
  if (!json->is_object()) return fail(missing);
  const auto it = json->find(spec.key);
  if (it == json->end()) return fail(missing);
  auto value = convert(spec.type, *it);
  if (!value) return fail(value.error());
  return value;
}

std::expected<std::vector<ArgumentValue>, std::string> read_arguments(const CommandSpec& command,
                                                                      const PageCall::Arguments& args) {
  std::vector<ArgumentValue> values;
  values.reserve(command.arguments.size());
  // A command with no declared arguments gets an empty list for any payload, bytes included.
  for (const auto& spec : command.arguments) {
    auto value = read_argument(command.name, spec, args);
    if (!value) return std::unexpected(std::move(value.error()));
    values.push_back(std::move(*value));
  }
  return values;
}

}  // namespace pelmo::ipc
