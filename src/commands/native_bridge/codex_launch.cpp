// Starting the Codex desktop application: directly, through explorer.exe, or through the application
// activation interface when there are arguments to pass.
#include "commands/codex_launch.hpp"

#include <chrono>
#include <cstdio>
#include <thread>

#include "commands/native_bridge/powershell.hpp"
#include "core/runtime_log.hpp"
#include "support/text.hpp"

namespace pelmo::commands {
namespace {

namespace fs = std::filesystem;
using core::log_runtime;

// A detected path starting with this prefix names a package id, not a file.
constexpr std::string_view apps_folder_prefix = "shell:AppsFolder\\";

// Stops processes named exactly Codex (-ceq is case-sensitive) whose path matches one of the
// install layouts that detection looks at; errors are silenced, so a process that cannot be read
// or stopped is passed over.
constexpr std::string_view stop_script = R"(
$ErrorActionPreference = 'SilentlyContinue'
Get-Process | Where-Object {
  $_.ProcessName -ceq 'Codex' -and $_.Path -and (
    $_.Path -like '*\WindowsApps\OpenAI.Codex_*\app\Codex.exe' -or
    $_.Path -like '*\AppData\Local\Programs\Codex\Codex.exe' -or
    $_.Path -like '*\AppData\Local\Programs\Codex Desktop\Codex.exe' -or
    $_.Path -like '*\Program Files\Codex\Codex.exe' -or
    $_.Path -like '*\Program Files\Codex Desktop\Codex.exe'
  )
} | Stop-Process -Force
)";

// The C# source declares the activation COM interface and class and calls ActivateApplication with
// $args[0] and $args[1]. A negative HRESULT becomes an exception, which, with
// ErrorActionPreference Stop, ends PowerShell with a nonzero exit. The returned process id is
// discarded.
constexpr std::string_view activation_script = R"($ErrorActionPreference = 'Stop'
$appUserModelId = $args[0]
$arguments = $args[1]
$source = @'
using System;
using System.Runtime.InteropServices;

[Flags]
public enum ActivateOptions
{
    None = 0,
    DesignMode = 1,
    NoErrorUI = 2,
    NoSplashScreen = 4
}

[ComImport]
[Guid("2e941141-7f97-4756-ba1d-9decde894a3d")]
[InterfaceType(ComInterfaceType.InterfaceIsIUnknown)]
interface IApplicationActivationManager
{
    [PreserveSig]
    int ActivateApplication([MarshalAs(UnmanagedType.LPWStr)] string appUserModelId, [MarshalAs(UnmanagedType.LPWStr)] string arguments, ActivateOptions options, out uint processId);

    [PreserveSig]
    int ActivateForFile([MarshalAs(UnmanagedType.LPWStr)] string appUserModelId, IntPtr itemArray, [MarshalAs(UnmanagedType.LPWStr)] string verb, out uint processId);

    [PreserveSig]
    int ActivateForProtocol([MarshalAs(UnmanagedType.LPWStr)] string appUserModelId, IntPtr itemArray, out uint processId);
}

[ComImport]
[Guid("45BA127D-10A8-46EA-8AB7-56EA9078943C")]
class ApplicationActivationManager
{
}

public static class PelmoAppActivator
{
    public static uint Activate(string appUserModelId, string arguments)
    {
        var manager = (IApplicationActivationManager)new ApplicationActivationManager();
        uint processId;
        int result = manager.ActivateApplication(appUserModelId, arguments, ActivateOptions.None, out processId);
        if (result < 0)
        {
            Marshal.ThrowExceptionForHR(result);
        }
        return processId;
    }
}
'@
Add-Type -TypeDefinition $source -Language CSharp
[PelmoAppActivator]::Activate($appUserModelId, $arguments) | Out-Null)";

std::string join_with_spaces(const std::vector<std::string>& parts) {
  std::string joined;
  for (const auto& part : parts) {
    if (!joined.empty()) joined += ' ';
    joined += part;
  }
  return joined;
}

// Codex's own command line: the workspace first (when given), then each extra argument.
std::vector<std::string> codex_args(const std::optional<fs::path>& workspace, const LaunchOptions& options) {
  std::vector<std::string> args;
  // The workspace becomes the first argument; with none, only the extra arguments remain.
  if (workspace) args.push_back(text::path_text(*workspace));
  args.insert(args.end(), options.extra_args.begin(), options.extra_args.end());
  return args;
}

std::expected<void, std::string> explorer_launch(const std::string& id) {
  // explorer receives only the shell:AppsFolder target, so no workspace or extra arguments reach
  // the application on this route.
  const std::string target = std::string(apps_folder_prefix) + id;
  log_runtime("launch_codex_path: launching explorer target=" + target);
  // The process is detached and not waited for; only a failure to spawn is reported.
  auto started = platform::spawn_detached({"explorer.exe", {target}});
  if (!started) log_runtime("launch_codex_path: explorer spawn failed: " + started.error());
  return started;
}

std::expected<void, std::string> direct_launch(const fs::path& exe, const std::optional<fs::path>& workspace,
                                               const LaunchOptions& options) {
  log_runtime("launch_codex_path: launching direct exe path=" + text::path_text(exe) +
              ", extra_args=" + join_with_spaces(options.extra_args));
  // Arguments go to spawn_detached as a list, unquoted here.
  auto started = platform::spawn_detached({exe, codex_args(workspace, options)});
  if (!started) log_runtime("launch_codex_path: direct exe spawn failed: " + started.error());
  return started;
}

std::string or_empty_marker(const std::string& text) { return text.empty() ? "<empty>" : text; }

std::expected<void, std::string> activate_with_arguments(const std::string& id,
                                                         const std::optional<fs::path>& workspace,
                                                         const LaunchOptions& options) {
  std::vector<std::string> quoted;
  // Activation takes all arguments as one string, so each is quoted with quote_windows_arg before
  // they are joined with spaces.
  for (const auto& arg : codex_args(workspace, options)) quoted.push_back(quote_windows_arg(arg));
  const std::string arguments = join_with_spaces(quoted);
  log_runtime("launch_windows_appx_with_arguments: activation_id=" + id + ", arguments=" + arguments);

  // PowerShell joins everything after -Command into one command text. The script runs as a script
  // block, and the id and the argument text follow it as single-quoted literals, so they arrive as
  // $args[0] and $args[1] unchanged and nothing in them is ever read as PowerShell code.
  const std::string command = "& {\n" + std::string(activation_script) + "\n}";
  // -Sta runs PowerShell in a single-threaded apartment, where the COM object is then created.
  auto run = platform::run_captured({"powershell",
                                     {"-Sta", "-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-Command",
                                      command, powershell_literal(id), powershell_literal(arguments)}});
  if (!run) return std::unexpected(run.error());

  const std::string out(text::trim(text::decode_utf8_lossy(run->stdout_bytes)));
  const std::string err(text::trim(text::decode_utf8_lossy(run->stderr_bytes)));
  if (!out.empty()) log_runtime("launch_windows_appx_with_arguments: stdout=" + out);
  if (!err.empty()) log_runtime("launch_windows_appx_with_arguments: stderr=" + err);
  // A missing exit code counts as failure, as does any nonzero one.
  if (run->exit_code == 0u) {
    log_runtime("launch_codex_path: AppX activation succeeded activation_id=" + id);
    return {};
  }
  // Both outputs appear in the message, with "<empty>" standing for one that trimmed to nothing.
  return std::unexpected("PowerShell AppX activation failed with status " + exit_status_text(run->exit_code) +
                         "; stdout=" + or_empty_marker(out) + "; stderr=" + or_empty_marker(err));
}

// After a failed activation: the executable in the package's install location, else explorer.exe.
std::expected<void, std::string> package_exe_launch(const std::string& id, const std::optional<fs::path>& workspace,
                                                    const LaunchOptions& options) {
  // Only the first candidate that exists is tried: a spawn failure breaks out instead of trying
  // the next one, and existence is the only test applied.
  for (const auto& candidate : windows_codex_appx_candidate_paths()) {
    std::error_code ec;
    if (!fs::exists(candidate, ec) || ec) continue;
    log_runtime("launch_codex_path: launching AppX exe path=" + text::path_text(candidate));
    auto started = platform::spawn_detached({candidate, codex_args(workspace, options)});
    if (started) return {};
    log_runtime("launch_codex_path: AppX exe spawn failed; will fall back to explorer without extra args: " +
                started.error());
    break;
  }
  // Reached when no candidate exists or its spawn failed; explorer then starts the application
  // without the workspace or extra arguments.
  std::fputs("[pelmo] Codex AppX exe not found; falling back to explorer.exe launch without extra args\n", stderr);
  log_runtime("launch_codex_path: Codex AppX exe not found; falling back to explorer.exe without extra args");
  return explorer_launch(id);
}

std::expected<void, std::string> appx_launch(const std::string& id, const std::optional<fs::path>& workspace,
                                             const LaunchOptions& options) {
  // has_extra alone decides between a plain explorer launch and activation with arguments.
  const bool has_extra = !options.extra_args.empty();
  log_runtime("launch_codex_path: Windows AppX activation_id=" + id + ", has_extra=" + (has_extra ? "true" : "false") +
              ", extra_args=" + join_with_spaces(options.extra_args));
  if (!has_extra) return explorer_launch(id);
  auto activated = activate_with_arguments(id, workspace, options);
  if (activated) return {};
  log_runtime("launch_codex_path: AppX activation with args failed: " + activated.error());
  // If activation fails, the package's own executable is tried, then explorer.
  return package_exe_launch(id, workspace, options);
}

}  // namespace

// Every quote in the table is doubled and the result is wrapped in plain quotes, so it's becomes
// 'it''s'; the typographic quotes are three-byte UTF-8 sequences matched with starts_with.
std::string powershell_literal(std::string_view text) {
  // PowerShell takes the typographic single quotes for quote characters too; each is doubled.
  static constexpr std::string_view quotes[] = {"'", "\u2018", "\u2019", "\u201A", "\u201B"};
  std::string literal = "'";
  std::size_t pos = 0;
  while (pos < text.size()) {
    bool doubled = false;
    for (const auto quote : quotes) {
      if (text.substr(pos).starts_with(quote)) {
        literal.append(quote).append(quote);
        pos += quote.size();
        doubled = true;
        break;
      }
    }
    if (!doubled) literal.push_back(text[pos++]);
  }
  literal.push_back('\'');
  return literal;
}

void stop_running_codex() {
  // Neither a start failure nor the exit code matters: Codex may simply not be running.
  (void)run_powershell_query(stop_script);
  // The fixed 1.2 s pause gives the stopped processes time to exit before a new launch; nothing
  // checks that they did.
  std::this_thread::sleep_for(std::chrono::seconds(1) + std::chrono::nanoseconds(200'000'000));
}

std::expected<ipc::CodexInstallation, std::string> launch_codex(const std::optional<fs::path>& workspace, bool restart,
                                                                 const LaunchOptions& options) {
  // The debug port and the extra environment count are logged as fixed values.
  log_runtime(std::string("launch_codex: begin restart=") + (restart ? "true" : "false") +
              ", workspace=" + (workspace ? text::path_text(*workspace) : "<none>") +
              ", debug_port=<none>, extra_args_count=" + std::to_string(options.extra_args.size()) +
              ", extra_env_count=0");
  const auto detected = detect_codex_installation();
  if (!detected.installed) {
    log_runtime("launch_codex: failed because Codex is not installed");
    return std::unexpected("Codex is not installed");
  }
  // An installed result without a path is still refused, before any process is stopped.
  if (!detected.path) return std::unexpected("Codex launch path is missing");
  const std::string& path = *detected.path;

  if (restart) {
    log_runtime("launch_codex: restarting existing Codex process");
    stop_running_codex();
  }

  std::expected<void, std::string> started;
  // A package target is launched by its id. A file path still asks PowerShell for a package id
  // first, and the file is spawned directly only when none is found.
  if (path.starts_with(apps_folder_prefix)) {
    started = appx_launch(path.substr(apps_folder_prefix.size()), workspace, options);
  } else if (const auto id = windows_codex_appx_activation_id()) {
    started = appx_launch(*id, workspace, options);
  } else {
    started = direct_launch(text::path_from_utf8(path), workspace, options);
  }

  if (!started) {
    log_runtime("launch_codex: launch failed: " + started.error());
    return std::unexpected(started.error());
  }
  log_runtime("launch_codex: launch command submitted path=" + path);
  // The detection result is returned; success only means the launch was submitted, not that the
  // application started.
  return detected;
}

std::expected<ipc::CodexInstallation, std::string> relaunch_codex(const std::optional<fs::path>& workspace,
                                                                   bool restart) {
  // The default LaunchOptions carry no extra arguments, so a package install goes through
  // explorer.
  return launch_codex(workspace, restart, LaunchOptions{});
}

}  // namespace pelmo::commands
