#include "lib.hpp"

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "commands/codex_config.hpp"
#include "commands/codex_desktop_launch.hpp"
#include "commands/codex_launch.hpp"
#if PELMO_NETWORK_PARTS
#include "commands/installer.hpp"
#endif
#include "commands/scenarios.hpp"
#include "commands/session_token.hpp"

namespace pelmo {

std::span<const ipc::CommandRow> command_table() {
  // One row per command whose body exists. To wire a command, add
  //   ipc::command_row("<name>", &commands::<body>),
  // where the body takes the command's arguments in reading order (see ipc/arguments.cpp:
  // std::string_view for "account"/"token", the input record for "input"), plus a trailing
  // ipc::EventSink& if it emits events, and returns its result record or
  // std::expected<record, std::string>. A body whose signature differs gets a small lambda
  // here. The names, arguments and run mode come from ipc::command_specs().
  static const std::vector<ipc::CommandRow> table = [] {
    std::vector<ipc::CommandRow> rows{
        ipc::command_row("launch_codex", +[] { return commands::launch_codex(std::nullopt, false, {}); }),
        ipc::command_row("launch_codex_desktop",
                         +[](const ipc::CodexDesktopLaunchInput& input) { return commands::launch_codex_desktop(input); }),
#if PELMO_NETWORK_PARTS  // the installer commands need libcurl and OpenSSL (see cmake/windows.cmake)
        ipc::command_row("open_downloaded_installer", &commands::open_downloaded_installer),
        ipc::command_row("download_and_install_codex", &commands::install_codex_download_task),
        ipc::command_row("download_and_open_installer", &commands::open_installer_download_task),
#endif
        ipc::command_row("save_assistant_token", &commands::save_assistant_token),
        ipc::command_row("load_assistant_session", &commands::load_assistant_session),
        ipc::command_row("clear_assistant_session", &commands::clear_assistant_session),
        ipc::command_row("check_pelmo_codex_config", &commands::check_pelmo_codex_config),
        ipc::command_row("initialize_pelmo_codex_config", &commands::initialize_pelmo_codex_config),
        ipc::command_row("install_selected_pelmo_scenarios", &commands::install_selected_pelmo_scenarios),
        ipc::command_row("detect_codex_installation", &commands::detect_codex_installation),
        ipc::command_row("prepare_pelmo_codex_desktop", &commands::prepare_pelmo_codex_desktop),
    };
    if (auto fault = ipc::check_command_table(rows)) {
      std::fprintf(stderr, "command table: %s\n", fault->c_str());
      std::abort();
    }
    return rows;
  }();
  return table;
}

bool dispatch_command(ipc::PageCall& call, ipc::EventSink& app) { return ipc::dispatch_call(command_table(), call, app); }

}  // namespace pelmo
