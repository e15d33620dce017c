// Detection of the Codex desktop application against fake PowerShell runs and real folders.
#include <gtest/gtest.h>

#include "commands/codex_launch.hpp"
#include "integration/codex_machine.hpp"

namespace pelmo::codex_test {
namespace {

using commands::detect_codex_installation;

using Detection = CodexMachine;

TEST_F(Detection, AppxPackageIsFoundByItsFamilyName) {
  fakes.install("powershell");
  // Family name output as powershell prints it, with a trailing CRLF.
  appx_package("OpenAI.Codex_2p2nqsd0c76g0\r\n");
  const auto found = detect_codex_installation();
  EXPECT_TRUE(found.installed);
  // The path is "shell:AppsFolder\\" plus the family name plus "!App".
  EXPECT_EQ(found.path, "shell:AppsFolder\\OpenAI.Codex_2p2nqsd0c76g0!App");
  EXPECT_EQ(found.platform, "windows");

  const auto runs = fakes.runs();
  // A single powershell run: once the AppX package is found, the install-location query never
  // runs.
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].program, "powershell");
  EXPECT_EQ(runs[0].args, query_args(activation_id_script));
  const std::vector<std::string> log = {
      "detect_codex_installation: checking Windows AppX package",
      "windows_codex_appx_activation_id: found=OpenAI.Codex_2p2nqsd0c76g0!App",
      "detect_codex_installation: found Windows AppX activation_id=OpenAI.Codex_2p2nqsd0c76g0!App",
  };
  // The full log is compared, so adding or rewording any message breaks this test.
  EXPECT_EQ(log_messages(), log);
}

TEST_F(Detection, FamilyNameIsTheFirstNonBlankTrimmedLine) {
  // Cases: the first line wins; surrounding spaces are trimmed; blank and whitespace-only lines
  // (tab included) are skipped; and an invalid 0xFF byte becomes U+FFFD.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"OpenAI.Codex_first\nOpenAI.Codex_second\n", "OpenAI.Codex_first!App"},
      {"  OpenAI.Codex_spaced  \r\n", "OpenAI.Codex_spaced!App"},
      {"\r\n   \r\n\tOpenAI.Codex_later\r\nOpenAI.Codex_other\r\n", "OpenAI.Codex_later!App"},
      {"OpenAI.Codex_\xFF", "OpenAI.Codex_\uFFFD!App"},
  };
  for (const auto& [output, id] : cases) {
    testkit::FakePrograms machine;  // a fresh answer table for each output
    machine.install("powershell");
    machine.answer("powershell", {.when = "PackageFamilyName", .stdout_bytes = output});
    const auto found = detect_codex_installation();
    EXPECT_EQ(found.path, "shell:AppsFolder\\" + id) << output;
    // Only the last message is checked, since earlier cases' messages may precede it.
    EXPECT_EQ(log_messages().back(), "detect_codex_installation: found Windows AppX activation_id=" + id);
  }
}

TEST_F(Detection, FailedQueryIsLoggedAndExecutablesAreTried) {
  fakes.install("powershell");
  // Exit status 1 makes the query count as failed, so the printed family name is ignored.
  appx_package("OpenAI.Codex_ignored\r\n", 1);
  const fs::path exe = local_app_data() / "Programs" / "Codex" / "Codex.exe";
  plain_file(exe);
  const auto found = detect_codex_installation();
  EXPECT_TRUE(found.installed);
  EXPECT_EQ(found.path, exe.string());

  const auto runs = fakes.runs();
  // Both queries run: the install-location query runs even though a fixed candidate exists, and it
  // yields no candidates because it has no answer.
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].args, query_args(activation_id_script));
  EXPECT_EQ(runs[1].args, query_args(install_location_script));
  const std::vector<std::string> log = {
      "detect_codex_installation: checking Windows AppX package",
      "windows_codex_appx_activation_id: powershell exit status=exit code: 1",
      "detect_codex_installation: Windows AppX package not found; checking executable candidates",
      "windows_codex_appx_candidate_paths: candidates=",
      "detect_codex_installation: installed=true, path=" + exe.string(),
  };
  EXPECT_EQ(log_messages(), log);
}

// With no powershell installed, the activation query logs nothing of its own; only the
// install-location query reports the failure to run.
TEST_F(Detection, WithoutPowershellOnlyTheInstallLocationQueryLogs) {
  const fs::path exe = program_files() / "Codex" / "Codex.exe";
  plain_file(exe);
  const auto found = detect_codex_installation();
  EXPECT_EQ(found.path, exe.string());
  const std::vector<std::string> log = {
      "detect_codex_installation: checking Windows AppX package",
      "detect_codex_installation: Windows AppX package not found; checking executable candidates",
      "windows_codex_appx_candidate_paths: powershell command failed to run",
      "detect_codex_installation: installed=true, path=" + exe.string(),
  };
  EXPECT_EQ(log_messages(), log);
}

TEST_F(Detection, FourthFixedCandidateAfterTheOthersArePassedOver) {
  fakes.install("powershell");
  // A directory at the first candidate path does not count. The second and third paths are absent,
  // so the fourth is found.
  fs::create_directories(local_app_data() / "Programs" / "Codex" / "Codex.exe");  // a folder, not a file
  const fs::path exe = program_files() / "Codex Desktop" / "Codex.exe";
  plain_file(exe);
  const auto found = detect_codex_installation();
  EXPECT_TRUE(found.installed);
  EXPECT_EQ(found.path, exe.string());
}

TEST_F(Detection, FixedCandidatesComeInOrderBeforeTheInstallLocations) {
  fakes.install("powershell");
  const fs::path location = fakes.root() / "WindowsApps" / "OpenAI.Codex_1.0_x64";
  install_locations(location.string() + "\r\n");
  const std::vector<fs::path> in_order = {
      local_app_data() / "Programs" / "Codex" / "Codex.exe",
      local_app_data() / "Programs" / "Codex Desktop" / "Codex.exe",
      program_files() / "Codex" / "Codex.exe",
      program_files() / "Codex Desktop" / "Codex.exe",
      location / "app" / "Codex.exe",
  };
  for (const auto& path : in_order) plain_file(path);
  // Removing each found file in turn exposes the next one, proving the order; the install location
  // comes last.
  for (const auto& expected : in_order) {
    EXPECT_EQ(detect_codex_installation().path, expected.string());
    fs::remove(expected);
  }
  // With every file removed, nothing is found.
  EXPECT_FALSE(detect_codex_installation().installed);
}

TEST_F(Detection, InstallLocationsAreJoinedWithAppCodexExe) {
  fakes.install("powershell");
  const fs::path resources = fakes.root() / "Apps" / "RESOURCES" / "OpenAI.Codex_old";
  const fs::path second = fakes.root() / "Apps" / "OpenAI.Codex_1.2_x64";
  // Spaces around a location are trimmed and the blank line is skipped, giving two candidates in
  // output order.
  install_locations("  " + resources.string() + "  \r\n\r\n" + second.string() + "\r\n");
  plain_file(resources / "app" / "Codex.exe");
  plain_file(second / "app" / "Codex.exe");
  const auto found = detect_codex_installation();
  // Both files exist, yet the second location is chosen, so the one under RESOURCES is passed over
  // even though it is listed.
  EXPECT_EQ(found.path, (second / "app" / "Codex.exe").string());
  const auto log = log_messages();
  ASSERT_EQ(log.size(), 5u);
  EXPECT_EQ(log[3], "windows_codex_appx_candidate_paths: candidates=" + (resources / "app" / "Codex.exe").string() +
                        "|" + (second / "app" / "Codex.exe").string());
}

TEST_F(Detection, InstallLocationQueryFailureIsLoggedWithItsStatus) {
  fakes.install("powershell");
  // Exit status 3 discards the printed location, so the existing root/app/Codex.exe is never
  // tried.
  install_locations(fakes.root().string() + "\r\n", 3);
  plain_file(fakes.root() / "app" / "Codex.exe");
  EXPECT_FALSE(detect_codex_installation().installed);
  const auto log = log_messages();
  ASSERT_EQ(log.size(), 5u);
  EXPECT_EQ(log[3], "windows_codex_appx_candidate_paths: powershell exit status=exit code: 3");
}

TEST_F(Detection, UnsetVariablesLeaveTheirCandidatesOut) {
  fakes.install("powershell");
  plain_file(program_files() / "Codex" / "Codex.exe");
  {
    // With PROGRAMFILES unset, its candidates are left out and the existing file is not found.
    testkit::ScopedEnv unset("PROGRAMFILES", std::nullopt);
    EXPECT_FALSE(detect_codex_installation().installed);
  }
  {
    // A value holding a 0xFF byte also drops its candidates, even with a file placed under it.
    testkit::ScopedEnv invalid("PROGRAMFILES", (program_files() / "\xFF").string());
    plain_file(program_files() / "\xFF" / "Codex" / "Codex.exe");
    EXPECT_FALSE(detect_codex_installation().installed);
  }
  // ScopedEnv restored PROGRAMFILES on leaving each block, so the original file is found again.
  EXPECT_TRUE(detect_codex_installation().installed);
}

TEST_F(Detection, NothingFound) {
  fakes.install("powershell");
  const auto found = detect_codex_installation();
  EXPECT_FALSE(found.installed);
  EXPECT_FALSE(found.path.has_value());
  const std::vector<std::string> log = {
      "detect_codex_installation: checking Windows AppX package",
      "windows_codex_appx_activation_id: found=<none>",
      "detect_codex_installation: Windows AppX package not found; checking executable candidates",
      "windows_codex_appx_candidate_paths: candidates=",
      "detect_codex_installation: installed=false, path=<none>",
  };
  EXPECT_EQ(log_messages(), log);
}

}  // namespace
}  // namespace pelmo::codex_test
