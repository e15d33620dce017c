// The launch of Codex and every fallback of it, against fake powershell, explorer.exe and Codex.exe.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "commands/codex_launch.hpp"
#include "integration/codex_machine.hpp"

namespace pelmo::codex_test {
namespace {

using commands::launch_codex;
using commands::LaunchOptions;
using commands::relaunch_codex;

const std::string family = "OpenAI.Codex_2p2nqsd0c76g0";
const std::string id = family + "!App";
const std::string target = "shell:AppsFolder\\" + id;
// Two extra arguments, so that `extra_args_count=2` appears in the log and the AppX route must
// pass them on through the activation script or the package's executable instead of explorer.exe.
const LaunchOptions proxy_args{{"--proxy-server=http://127.0.0.1:50123", "--proxy-bypass-list=<-loopback>"}};

class Launch : public CodexMachine {
 protected:
  // Only powershell and explorer.exe are faked for every test; Codex.exe exists only where a test
  // places it with `install_at`, so detection of a direct executable finds nothing unless a test
  // asks for it.
  Launch() {
    fakes.install("powershell");
    fakes.install("explorer.exe");
  }

  // The runs other than the two detection queries, once `count` of them are recorded (or after a while).
  std::vector<testkit::FakeRun> launch_runs(std::size_t count) {
    // Polls because a launch run may not be recorded yet when `launch_codex` returns; each pass
    // rebuilds the list from a fresh `fakes.runs()`, which is why it is cleared first.
    std::vector<testkit::FakeRun> kept;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    do {
      kept.clear();
      for (auto& run : fakes.runs()) {
        // The detection queries are dropped only on an exact match of all four arguments; the
        // activation and stop scripts use different arguments, so they stay in the list.
        if (run.args != query_args(activation_id_script) && run.args != query_args(install_location_script)) {
          kept.push_back(std::move(run));
        }
      }
      // Returns as soon as `count` runs are kept; after 20 s it returns whatever it has, so the
      // caller's size assertion fails instead of the test hanging.
      if (kept.size() >= count) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (std::chrono::steady_clock::now() < deadline);
    return kept;
  }

  // Nine arguments are the six flags checked in the activation test, the script block, and the two
  // quoted literals carrying the id and the argument text.
  static bool is_activation(const testkit::FakeRun& run) {
    return run.program == "powershell" && run.args.size() == 9 && run.args[0] == "-Sta";
  }
};

TEST_F(Launch, AppxWithoutExtraArgumentsGoesThroughExplorer) {
  // The trailing "\r\n" is trimmed from the answer: the log shows `found=` followed by the bare
  // id.
  appx_package(family + "\r\n");
  auto launched = launch_codex(std::nullopt, false, {});
  ASSERT_TRUE(launched.has_value()) << launched.error();
  EXPECT_TRUE(launched->installed);
  EXPECT_EQ(launched->path, target);

  const auto runs = launch_runs(1);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].program, "explorer.exe");
  EXPECT_EQ(runs[0].args, std::vector<std::string>{target});
  // Only one detection query ran: once the package id is found, the install-location query is
  // never sent.
  EXPECT_EQ(fakes.runs().size(), 2u);  // the one detection query and explorer.exe

  const std::vector<std::string> log = {
      "launch_codex: begin restart=false, workspace=<none>, debug_port=<none>, extra_args_count=0, extra_env_count=0",
      "detect_codex_installation: checking Windows AppX package",
      "windows_codex_appx_activation_id: found=" + id,
      "detect_codex_installation: found Windows AppX activation_id=" + id,
      "launch_codex_path: Windows AppX activation_id=" + id + ", has_extra=false, extra_args=",
      "launch_codex_path: launching explorer target=" + target,
      "launch_codex: launch command submitted path=" + target,
  };
  EXPECT_EQ(log_messages(), log);
}

TEST_F(Launch, RelaunchWithAWorkspaceDoesNotPassItToExplorer) {
  appx_package(family + "\n");
  // A space in the workspace name checks that the log prints the path unquoted.
  const fs::path workspace = fakes.root() / "my work";
  auto launched = relaunch_codex(workspace, false);
  ASSERT_TRUE(launched.has_value()) << launched.error();
  const auto runs = launch_runs(1);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].program, "explorer.exe");
  EXPECT_EQ(runs[0].args, std::vector<std::string>{target});
  // A relaunch reports `restart=false` and still logs the workspace, yet explorer.exe gets only
  // the AppX target.
  EXPECT_EQ(log_messages().front(), "launch_codex: begin restart=false, workspace=" + workspace.string() +
                                        ", debug_port=<none>, extra_args_count=0, extra_env_count=0");
}

TEST_F(Launch, ExtraArgumentsGoThroughTheActivationScript) {
  appx_package(family + "\r\n");
  // The fake answers any PowerShell call whose arguments contain the activator's class name; the
  // surrounding spaces and CRLF are trimmed in the `stdout=activated` log line.
  fakes.answer("powershell", {.when = "PelmoAppActivator", .stdout_bytes = "  activated\r\n"});
  // A quote and a trailing backslash in the workspace exercise the quoting of the argument text.
  const fs::path workspace = fakes.root() / "my \"work\"\\";
  auto launched = launch_codex(workspace, false, proxy_args);
  ASSERT_TRUE(launched.has_value()) << launched.error();
  EXPECT_EQ(launched->path, target);

  const auto runs = launch_runs(1);
  ASSERT_EQ(runs.size(), 1u);
  ASSERT_TRUE(is_activation(runs[0]));
  const auto& args = runs[0].args;
  const std::vector<std::string> head = {"-Sta", "-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass",
                                         "-Command"};
  EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + 6), head);

  // The id and the argument text follow the script as PowerShell literals, read back as $args[0] and $args[1].
  const std::string workspace_text = workspace.string();
  // The workspace is quoted, each inner quote becomes \" and the trailing backslash is doubled
  // before the closing quote; for example `<root>/my "work"\` becomes `"<root>/my \"work\"\\"`.
  // The extra arguments follow, separated by spaces.
  const std::string arguments = "\"" + fakes.root().string() + "/my \\\"work\\\"\\\\\" " +
                                "--proxy-server=http://127.0.0.1:50123 --proxy-bypass-list=<-loopback>";
  // Each literal is wrapped in single quotes so that PowerShell passes it through as one string.
  EXPECT_EQ(args[7], "'" + id + "'");
  EXPECT_EQ(args[8], "'" + arguments + "'");
  // Only the package query and the activation ran: a successful activation starts nothing else.
  EXPECT_EQ(fakes.runs().size(), 2u);  // no Codex.exe, no explorer.exe

  const std::vector<std::string> log = {
      "launch_codex: begin restart=false, workspace=" + workspace_text +
          ", debug_port=<none>, extra_args_count=2, extra_env_count=0",
      "detect_codex_installation: checking Windows AppX package",
      "windows_codex_appx_activation_id: found=" + id,
      "detect_codex_installation: found Windows AppX activation_id=" + id,
      "launch_codex_path: Windows AppX activation_id=" + id +
          ", has_extra=true, extra_args=--proxy-server=http://127.0.0.1:50123 --proxy-bypass-list=<-loopback>",
      "launch_windows_appx_with_arguments: activation_id=" + id + ", arguments=" + arguments,
      "launch_windows_appx_with_arguments: stdout=activated",
      "launch_codex_path: AppX activation succeeded activation_id=" + id,
      "launch_codex: launch command submitted path=" + target,
  };
  EXPECT_EQ(log_messages(), log);
}

TEST_F(Launch, ActivationScriptHoldsTheActivatorSource) {
  appx_package(family + "\r\n");
  auto launched = launch_codex(std::nullopt, false, proxy_args);
  ASSERT_TRUE(launched.has_value()) << launched.error();
  const auto runs = launch_runs(1);
  ASSERT_EQ(runs.size(), 1u);
  ASSERT_TRUE(is_activation(runs[0]));
  const std::string& command = runs[0].args[6];

  // A script block, so that the two literals after it become its arguments.
  ASSERT_TRUE(command.starts_with("& {\n")) << command;
  ASSERT_TRUE(command.ends_with("\n}")) << command;
  const std::string script = command.substr(4, command.size() - 6);
  // The script reads the id and the argument text from its arguments before the C# source begins
  // in a here-string.
  EXPECT_TRUE(script.starts_with("$ErrorActionPreference = 'Stop'\n$appUserModelId = $args[0]\n"
                                 "$arguments = $args[1]\n$source = @'\nusing System;\n"
                                 "using System.Runtime.InteropServices;\n"))
      << script;
  // The source is compiled with Add-Type, and the activator's result is discarded with Out-Null,
  // so on success nothing but what the test fakes reaches stdout.
  EXPECT_TRUE(script.ends_with("\n'@\nAdd-Type -TypeDefinition $source -Language CSharp\n"
                               "[PelmoAppActivator]::Activate($appUserModelId, $arguments) | Out-Null"))
      << script;

  // The declarations, in their order.
  const std::vector<std::string> in_order = {
      "[Flags]",
      "public enum ActivateOptions",
      "None = 0",
      "DesignMode = 1",
      "NoErrorUI = 2",
      "NoSplashScreen = 4",
      "[ComImport]",
      "[Guid(\"2e941141-7f97-4756-ba1d-9decde894a3d\")]",
      "[InterfaceType(ComInterfaceType.InterfaceIsIUnknown)]",
      "interface IApplicationActivationManager",
      "[PreserveSig]",
      "int ActivateApplication([MarshalAs(UnmanagedType.LPWStr)] string appUserModelId, "
      "[MarshalAs(UnmanagedType.LPWStr)] string arguments, ActivateOptions options, out uint processId);",
      "[PreserveSig]",
      "int ActivateForFile([MarshalAs(UnmanagedType.LPWStr)] string appUserModelId, IntPtr itemArray, "
      "[MarshalAs(UnmanagedType.LPWStr)] string verb, out uint processId);",
      "[PreserveSig]",
      "int ActivateForProtocol([MarshalAs(UnmanagedType.LPWStr)] string appUserModelId, IntPtr itemArray, "
      "out uint processId);",
      "[ComImport]",
      "[Guid(\"45BA127D-10A8-46EA-8AB7-56EA9078943C\")]",
      "class ApplicationActivationManager",
      "public static class PelmoAppActivator",
      "public static uint Activate(string appUserModelId, string arguments)",
      "(IApplicationActivationManager)new ApplicationActivationManager()",
      "ActivateApplication(appUserModelId, arguments, ActivateOptions.None, out processId)",
      "< 0",
      "Marshal.ThrowExceptionForHR(",
      "return processId;",
  };
  // Only the relative order of these fragments is checked; other text may appear between them.
  expect_in_order(script, in_order);
  // The here-string closes only once, on a line of its own, after the source.
  EXPECT_EQ(script.find("\n'@\n"), script.rfind("\n'@\n"));
}

TEST_F(Launch, FailedActivationStartsThePackagesExecutable) {
  appx_package(family + "\r\n");
  // The activation fails with a non-zero exit; its stderr shows trimmed in both log lines, and
  // stdout is logged as `<empty>`.
  fakes.answer("powershell", {.when = "PelmoAppActivator", .exit_code = 1, .stderr_bytes = " Exception: denied \r\n"});
  const fs::path location = fakes.root() / "WindowsApps" / (family + "_1.0_x64");
  const fs::path exe = location / "app" / "Codex.exe";
  // The executable is placed at `<install location>/app/Codex.exe`, the candidate path that the
  // log reports.
  fakes.install_at(exe);
  // The install-location answer carries CRLF like the family answer; the candidate logged is the
  // trimmed path.
  install_locations(location.string() + "\r\n");
  const fs::path workspace = fakes.root() / "work space";

  auto launched = launch_codex(workspace, false, proxy_args);
  ASSERT_TRUE(launched.has_value()) << launched.error();
  EXPECT_EQ(launched->path, target);

  const auto runs = launch_runs(2);
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_TRUE(is_activation(runs[0]));
  EXPECT_EQ(runs[1].program, "Codex.exe");
  // The package's executable receives the workspace first and then each extra argument as a
  // separate argument.
  const std::vector<std::string> codex_args = {workspace.string(), proxy_args.extra_args[0], proxy_args.extra_args[1]};
  EXPECT_EQ(runs[1].args, codex_args);

  expect_log_ends_with({
      "launch_windows_appx_with_arguments: stderr=Exception: denied",
      "launch_codex_path: AppX activation with args failed: PowerShell AppX activation failed with status exit "
      "code: 1; stdout=<empty>; stderr=Exception: denied",
      "windows_codex_appx_candidate_paths: candidates=" + exe.string(),
      "launch_codex_path: launching AppX exe path=" + exe.string(),
      "launch_codex: launch command submitted path=" + target,
  });
}

TEST_F(Launch, FailedActivationWithoutAnExecutableFallsBackToExplorer) {
  appx_package(family + "\r\n");
  // No install-location answer is set, so the candidate list is empty, as the `candidates=` log
  // line shows.
  fakes.answer("powershell", {.when = "PelmoAppActivator", .exit_code = 5});

  ::testing::internal::CaptureStderr();
  auto launched = launch_codex(fakes.root() / "w", false, proxy_args);
  const std::string stderr_text = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(launched.has_value()) << launched.error();
  EXPECT_EQ(launched->path, target);
  // The launch still succeeds and reports the AppX target, but the extra arguments are lost on the
  // explorer.exe route.
  EXPECT_EQ(stderr_text, "[pelmo] Codex AppX exe not found; falling back to explorer.exe launch without extra args\n");

  const auto runs = launch_runs(2);
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_TRUE(is_activation(runs[0]));
  EXPECT_EQ(runs[1].program, "explorer.exe");
  EXPECT_EQ(runs[1].args, std::vector<std::string>{target});

  expect_log_ends_with({
      "launch_codex_path: AppX activation with args failed: PowerShell AppX activation failed with status exit "
      "code: 5; stdout=<empty>; stderr=<empty>",
      "windows_codex_appx_candidate_paths: candidates=",
      "launch_codex_path: Codex AppX exe not found; falling back to explorer.exe without extra args",
      "launch_codex_path: launching explorer target=" + target,
      "launch_codex: launch command submitted path=" + target,
  });
}

TEST_F(Launch, PackagesExecutableIsTheFirstCandidateThatExists) {
  appx_package(family + "\r\n");
  fakes.answer("powershell", {.when = "PelmoAppActivator", .exit_code = 1});
  const fs::path later = fakes.root() / "later";
  fakes.install_at(later / "app" / "Codex.exe");
  // The first listed location does not exist and is skipped; the second, which holds a startable
  // executable, is used.
  install_locations((fakes.root() / "gone").string() + "\n" + later.string() + "\n");
  auto launched = launch_codex(std::nullopt, false, proxy_args);
  ASSERT_TRUE(launched.has_value()) << launched.error();
  const auto runs = launch_runs(2);
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[1].program, "Codex.exe");
  // Without a workspace, the executable gets only the extra arguments.
  EXPECT_EQ(runs[1].args, proxy_args.extra_args);
}

TEST_F(Launch, PackagesExecutableThatCannotStartFallsBackToExplorer) {
  appx_package(family + "\r\n");
  fakes.answer("powershell", {.when = "PelmoAppActivator", .exit_code = 1});
  // The first existing candidate cannot be started; the next one is not tried.
  const fs::path location = fakes.root() / "pkg";
  // `plain_file` creates a file that exists but fails to start with os error 13, which ends the
  // candidate search.
  plain_file(location / "app" / "Codex.exe");
  const fs::path next = fakes.root() / "next";
  fakes.install_at(next / "app" / "Codex.exe");
  install_locations(location.string() + "\r\n" + next.string() + "\r\n");

  ::testing::internal::CaptureStderr();
  auto launched = launch_codex(std::nullopt, false, proxy_args);
  const std::string stderr_text = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(launched.has_value()) << launched.error();
  // A spawn failure leads to the same "exe not found" warning and explorer.exe fallback as having
  // no candidate at all.
  EXPECT_EQ(stderr_text, "[pelmo] Codex AppX exe not found; falling back to explorer.exe launch without extra args\n");
  const auto runs = launch_runs(2);
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[1].program, "explorer.exe");

  expect_log_ends_with({
      "launch_codex_path: launching AppX exe path=" + (location / "app" / "Codex.exe").string(),
      "launch_codex_path: AppX exe spawn failed; will fall back to explorer without extra args: Permission denied "
      "(os error 13)",
      "launch_codex_path: Codex AppX exe not found; falling back to explorer.exe without extra args",
      "launch_codex_path: launching explorer target=" + target,
      "launch_codex: launch command submitted path=" + target,
  });
}

TEST_F(Launch, ExecutableIsStartedWithTheWorkspaceAndEachExtraArgument) {
  // With no package installed, detection finds the executable under LOCALAPPDATA\Programs\Codex,
  // and the reported path is that file rather than an AppX target.
  const fs::path exe = local_app_data() / "Programs" / "Codex" / "Codex.exe";
  fakes.install_at(exe);
  const fs::path workspace = fakes.root() / "work space";
  auto launched = launch_codex(workspace, false, proxy_args);
  ASSERT_TRUE(launched.has_value()) << launched.error();
  EXPECT_EQ(launched->path, exe.string());

  const auto runs = launch_runs(1);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].program, "Codex.exe");
  const std::vector<std::string> codex_args = {workspace.string(), proxy_args.extra_args[0], proxy_args.extra_args[1]};
  EXPECT_EQ(runs[0].args, codex_args);
  // Detection's two queries and the launch's second activation id query.
  EXPECT_EQ(fakes.runs().size(), 4u);

  expect_log_ends_with({
      "detect_codex_installation: installed=true, path=" + exe.string(),
      "windows_codex_appx_activation_id: found=<none>",
      "launch_codex_path: launching direct exe path=" + exe.string() +
          ", extra_args=--proxy-server=http://127.0.0.1:50123 --proxy-bypass-list=<-loopback>",
      "launch_codex: launch command submitted path=" + exe.string(),
  });
}

TEST_F(Launch, ExecutableFoundBeforeThePackageAppearedLaunchesThePackage) {
  // Detection's query fails; the launch's second query finds the package.
  fakes.answer("powershell", {.when = "PackageFamilyName", .exit_code = 1, .uses = 1});
  appx_package(family + "\r\n");
  const fs::path exe = program_files() / "Codex" / "Codex.exe";
  fakes.install_at(exe);
  auto launched = launch_codex(std::nullopt, false, {});
  ASSERT_TRUE(launched.has_value()) << launched.error();
  // The reported path stays the executable found at detection, while the start itself goes through
  // explorer.exe with the AppX target.
  EXPECT_EQ(launched->path, exe.string());

  const auto runs = launch_runs(1);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].program, "explorer.exe");
  EXPECT_EQ(runs[0].args, std::vector<std::string>{target});
  EXPECT_EQ(log_messages().back(), "launch_codex: launch command submitted path=" + exe.string());
}

TEST_F(Launch, RestartRunsTheStopScriptAndPausesBeforeTheStart) {
  appx_package(family + "\r\n");
  // The stop script exits 1 with stderr, yet the launch goes on: a stop that finds nothing does
  // not fail the restart.
  fakes.answer("powershell", {.when = "Stop-Process", .exit_code = 1, .stderr_bytes = "nothing to stop"});
  const auto begin = std::chrono::steady_clock::now();
  auto launched = launch_codex(std::nullopt, true, {});
  const auto elapsed = std::chrono::steady_clock::now() - begin;
  ASSERT_TRUE(launched.has_value()) << launched.error();
  // A restart pauses at least 1200 ms between stopping and starting.
  EXPECT_GE(elapsed, std::chrono::milliseconds(1200));

  const auto runs = launch_runs(2);
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].program, "powershell");
  // The stop script runs with three flags and the script itself, without `-Sta` and without
  // trailing literals.
  ASSERT_EQ(runs[0].args.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(runs[0].args.begin(), runs[0].args.begin() + 3),
            (std::vector<std::string>{"-NoProfile", "-NonInteractive", "-Command"}));
  EXPECT_EQ(runs[1].program, "explorer.exe");

  const std::string& script = runs[0].args[3];
  EXPECT_TRUE(script.starts_with("\n")) << script;
  EXPECT_TRUE(script.ends_with("\n")) << script;
  // Only processes named exactly Codex (case-sensitive `-ceq`) whose path matches one of the
  // install locations are force-stopped.
  const std::vector<std::string> parts = {
      "$ErrorActionPreference = 'SilentlyContinue'",
      "Get-Process",
      "$_.ProcessName -ceq 'Codex'",
      "$_.Path -and",
      "$_.Path -like '*\\WindowsApps\\OpenAI.Codex_*\\app\\Codex.exe'",
      "$_.Path -like '*\\AppData\\Local\\Programs\\Codex\\Codex.exe'",
      "$_.Path -like '*\\AppData\\Local\\Programs\\Codex Desktop\\Codex.exe'",
      "$_.Path -like '*\\Program Files\\Codex\\Codex.exe'",
      "$_.Path -like '*\\Program Files\\Codex Desktop\\Codex.exe'",
      "| Stop-Process -Force",
  };
  expect_in_order(script, parts);

  const auto log = log_messages();
  ASSERT_GE(log.size(), 6u);
  // Entries 1 to 3 are the detection lines; the restart line at index 4 comes after detection and
  // before the launch path line.
  EXPECT_EQ(log[0], "launch_codex: begin restart=true, workspace=<none>, debug_port=<none>, extra_args_count=0, "
                    "extra_env_count=0");
  EXPECT_EQ(log[4], "launch_codex: restarting existing Codex process");
  EXPECT_EQ(log[5], "launch_codex_path: Windows AppX activation_id=" + id + ", has_extra=false, extra_args=");
}

TEST_F(Launch, NothingInstalledFailsWithoutStoppingAnything) {
  // Even with `restart=true`, nothing is stopped when nothing is installed; the fixed error is
  // returned after only the two detection queries.
  auto launched = launch_codex(std::nullopt, true, proxy_args);
  ASSERT_FALSE(launched.has_value());
  EXPECT_EQ(launched.error(), "Codex is not installed");
  EXPECT_EQ(fakes.runs().size(), 2u);  // the two detection queries only
  const auto log = log_messages();
  EXPECT_EQ(log.back(), "launch_codex: failed because Codex is not installed");
  EXPECT_EQ(log[log.size() - 2], "detect_codex_installation: installed=false, path=<none>");
}

TEST_F(Launch, StartErrorsAreTheCommandsError) {
  {
    const fs::path exe = local_app_data() / "Programs" / "Codex Desktop" / "Codex.exe";
    // An unstartable file under LOCALAPPDATA\Programs\Codex Desktop is detected as the executable;
    // its spawn error becomes the command's error text.
    plain_file(exe);
    auto launched = launch_codex(std::nullopt, false, {});
    ASSERT_FALSE(launched.has_value());
    EXPECT_EQ(launched.error(), "Permission denied (os error 13)");
    const auto log = log_messages();
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log[log.size() - 2], "launch_codex_path: direct exe spawn failed: Permission denied (os error 13)");
    EXPECT_EQ(log.back(), "launch_codex: launch failed: Permission denied (os error 13)");
    // Removed so that the second block's detection finds the package instead of this file.
    fs::remove(exe);
  }
  {
    appx_package(family + "\r\n");
    // With explorer.exe gone, the AppX route's spawn fails with os error 2, and that error is
    // returned as-is.
    fs::remove(fakes.bin_dir() / "explorer.exe");
    auto launched = launch_codex(std::nullopt, false, {});
    ASSERT_FALSE(launched.has_value());
    EXPECT_EQ(launched.error(), "No such file or directory (os error 2)");
    const auto log = log_messages();
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log[log.size() - 2], "launch_codex_path: explorer spawn failed: No such file or directory (os error 2)");
    EXPECT_EQ(log.back(), "launch_codex: launch failed: No such file or directory (os error 2)");
  }
}

}  // namespace
}  // namespace pelmo::codex_test
