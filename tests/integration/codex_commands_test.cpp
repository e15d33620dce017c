// detect_codex_installation and launch_codex as the page calls them, through pelmo-invoke.
#include <gtest/gtest.h>

#include "integration/codex_machine.hpp"
#include "platform/process_runner.hpp"

namespace pelmo::codex_test {
namespace {

// Each test gets a fake powershell; appx_package supplies the package listing it answers with, and
// without it the lookup finds nothing.
class CodexCommands : public CodexMachine {
 protected:
  CodexCommands() { fakes.install("powershell"); }

  // Runs pelmo-invoke with the command and the raw argument JSON; a failure to start or a nonzero
  // exit fails the test, and an empty string comes back so the caller's comparison fails as well.
  static std::string invoke(const std::string& command, const std::string& args) {
    auto result = platform::run_captured({PELMO_INVOKE_PATH, {command, args}});
    EXPECT_TRUE(result.has_value()) << result.error();
    if (!result) return {};
    EXPECT_EQ(result->exit_code, 0u) << result->stderr_bytes;
    return result->stdout_bytes;
  }
};

TEST_F(CodexCommands, DetectFindsThePackage) {
  // The answer's path is the family from the listing, without its CRLF, wrapped as
  // "shell:AppsFolder\...!App".
  appx_package("OpenAI.Codex_2p2nqsd0c76g0\r\n");
  EXPECT_EQ(invoke("detect_codex_installation", "{}"),
            "{\"ok\":{\"installed\":true,\"path\":\"shell:AppsFolder\\\\OpenAI.Codex_2p2nqsd0c76g0!App\","
            "\"platform\":\"windows\"}}\n");
}

TEST_F(CodexCommands, DetectFindingNothingIgnoresExtraKeys) {
  EXPECT_EQ(invoke("detect_codex_installation", "{\"input\":{\"restart\":true}}"),
            "{\"ok\":{\"installed\":false,\"path\":null,\"platform\":\"windows\"}}\n");
  EXPECT_EQ(log_messages().back(), "detect_codex_installation: installed=false, path=<none>");
}

TEST_F(CodexCommands, LaunchStartsThePackageThroughExplorer) {
  fakes.install("explorer.exe");
  appx_package("OpenAI.Codex_2p2nqsd0c76g0\r\n");
  EXPECT_EQ(invoke("launch_codex", "{}"),
            "{\"ok\":{\"installed\":true,\"path\":\"shell:AppsFolder\\\\OpenAI.Codex_2p2nqsd0c76g0!App\","
            "\"platform\":\"windows\"}}\n");
  // The second recorded run, after the package lookup, is explorer.exe started with the app path
  // as its only argument.
  const auto runs = fakes.wait_for_runs(2);
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[1].program, "explorer.exe");
  EXPECT_EQ(runs[1].args, std::vector<std::string>{"shell:AppsFolder\\OpenAI.Codex_2p2nqsd0c76g0!App"});
  EXPECT_EQ(log_messages().front(),
            "launch_codex: begin restart=false, workspace=<none>, debug_port=<none>, extra_args_count=0, "
            "extra_env_count=0");
}

// With neither a package nor the program file, the answer is the not-installed text; once a plain
// file sits at that path, the start fails and the OS error text becomes the rejection.
TEST_F(CodexCommands, LaunchErrorsAreTheRejection) {
  EXPECT_EQ(invoke("launch_codex", "{}"), "{\"err\":\"Codex is not installed\"}\n");
  const fs::path exe = program_files() / "Codex" / "Codex.exe";
  plain_file(exe);
  EXPECT_EQ(invoke("launch_codex", "{}"), "{\"err\":\"Permission denied (os error 13)\"}\n");
}

}  // namespace
}  // namespace pelmo::codex_test
