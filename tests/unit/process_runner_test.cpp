// The process runner against the fake program and a few system programs.
#include "platform/process_runner.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "testkit/fake_programs.hpp"

namespace pelmo::platform {
namespace {

namespace fs = std::filesystem;
using testkit::FakeAnswer;
using testkit::FakePrograms;

// The arguments hold spaces, quotes, backslashes, line breaks, a tab, non-ASCII bytes, an empty
// string and shell characters. The fake records the arguments it received, and they must equal the
// list passed, one for one.
TEST(ProcessRunner, ArgumentsReachTheChildExactly) {
  FakePrograms fakes;
  fakes.install("powershell");
  const std::vector<std::string> args = {
      "-NoProfile", "two words", "", "say \"hi\"", "C:\\Program Files\\", "trailing\\\\",
      "\nline one\nline two\n", "tab\there", "caf\xC3\xA9", "$args[0]", "*", "'single'",
  };
  auto result = run_captured({"powershell", args});
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(result->exit_code, 0u);
  const auto runs = fakes.runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].program, "powershell");
  EXPECT_EQ(runs[0].args, args);
}

// Streams are compared as bytes: CRLF, bytes that are not valid UTF-8, and the 10-byte string with
// an embedded NUL must all come through. Exit codes up to 255 come back as unsigned values.
TEST(ProcessRunner, CapturesBothStreamsAndTheExitCode) {
  struct Case {
    int exit_code;
    std::string out;
    std::string err;
  };
  const std::vector<Case> cases = {
      {0, "", ""},
      {0, "OpenAI.Codex_2p2nqsd0c76g0\r\n", ""},
      {1, "", "Get-AppxPackage : not recognised\r\n"},
      {42, "out\xFF\xFE bytes", "err \x80"},
      {255, std::string("nul\0inside", 10), "x"},
  };
  for (const auto& c : cases) {
    FakePrograms fakes;
    fakes.install("powershell");
    fakes.answer("powershell", {.exit_code = c.exit_code, .stdout_bytes = c.out, .stderr_bytes = c.err});
    auto result = run_captured({"powershell", {"-Command", "x"}});
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(result->exit_code, static_cast<std::uint32_t>(c.exit_code));
    EXPECT_EQ(result->stdout_bytes, c.out);
    EXPECT_EQ(result->stderr_bytes, c.err);
  }
}

// Both streams far beyond a pipe's buffer: reading one to its end before the other would stall.
TEST(ProcessRunner, LargeOutputOnBothStreamsDoesNotStall) {
  FakePrograms fakes;
  fakes.install("powershell");
  // 1 << 20 bytes, 1 MiB on each stream.
  const std::string out(1 << 20, 'o');
  const std::string err(1 << 20, 'e');
  fakes.answer("powershell", {.stdout_bytes = out, .stderr_bytes = err});
  auto result = run_captured({"powershell", {}});
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(result->stdout_bytes.size(), out.size());
  EXPECT_EQ(result->stderr_bytes.size(), err.size());
  EXPECT_EQ(result->stdout_bytes, out);
  EXPECT_EQ(result->stderr_bytes, err);
}

TEST(ProcessRunner, ChildReadsEndOfInputWhenCaptured) {
  // /bin/cat would wait forever on an inherited terminal; captured runs give it an empty input.
  auto result = run_captured({"/bin/cat", {}});
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(result->exit_code, 0u);
  EXPECT_EQ(result->stdout_bytes, "");
}

// kill -9 $$ makes the shell kill itself, so it ends by a signal and exit_code holds no value
// rather than a number.
TEST(ProcessRunner, ChildEndedBySignalHasNoExitCode) {
  auto result = run_captured({"/bin/sh", {"-c", "kill -9 $$"}});
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_FALSE(result->exit_code.has_value());
}

// A missing name on PATH, a missing path and an empty path give ENOENT. A file without execute
// permission and a directory give EACCES. All three ways of starting must report the same text,
// the system's message followed by its errno in parentheses.
TEST(ProcessRunner, StartFailuresAreTheSystemsErrorText) {
  testkit::TempDir dir;
  const fs::path not_executable = dir.path() / "Codex.exe";
  std::ofstream(not_executable) << "MZ";
  fs::permissions(not_executable, fs::perms::owner_read | fs::perms::owner_write);
  const fs::path folder = dir.path() / "folder";
  fs::create_directory(folder);

  FakePrograms fakes;  // PATH is now a folder without powershell in it
  struct Case {
    fs::path program;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"powershell", "No such file or directory (os error 2)"},
      {dir.path() / "missing" / "Codex.exe", "No such file or directory (os error 2)"},
      {not_executable, "Permission denied (os error 13)"},
      {folder, "Permission denied (os error 13)"},
      {"", "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program.string());
    auto captured = run_captured({c.program, {"a"}});
    ASSERT_FALSE(captured.has_value());
    EXPECT_EQ(captured.error(), c.error);
    auto inherited = run_inherited({c.program, {"a"}});
    ASSERT_FALSE(inherited.has_value());
    EXPECT_EQ(inherited.error(), c.error);
    auto detached = spawn_detached({c.program, {"a"}});
    ASSERT_FALSE(detached.has_value());
    EXPECT_EQ(detached.error(), c.error);
  }
  // None of the failed starts reached the fake, so no run is recorded.
  EXPECT_TRUE(fakes.runs().empty());
}

// A path is started as given, spaces included, and the fake records only its file name as the
// program.
TEST(ProcessRunner, ProgramByPathIsStartedWithoutPathSearch) {
  FakePrograms fakes;
  const fs::path exe = fakes.root() / "Programs" / "Codex Desktop" / "Codex.exe";
  fakes.install_at(exe);
  fakes.answer("Codex.exe", {.exit_code = 7, .stdout_bytes = "started"});
  auto result = run_captured({exe, {"C:\\work space"}});
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(result->exit_code, 7u);
  EXPECT_EQ(result->stdout_bytes, "started");
  const auto runs = fakes.runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].program, "Codex.exe");
  EXPECT_EQ(runs[0].args, std::vector<std::string>{"C:\\work space"});
}

// The answer with exit code 3 applies only to a run matching `when`; the second run gets exit code
// 0.
TEST(ProcessRunner, InheritedRunWaitsAndReturnsTheExitCode) {
  FakePrograms fakes;
  fakes.install("powershell");
  fakes.answer("powershell", {.when = "Stop-Process", .exit_code = 3});
  auto stopped = run_inherited({"powershell", {"-Command", "Get-Process | Stop-Process -Force"}});
  ASSERT_TRUE(stopped.has_value()) << stopped.error();
  EXPECT_EQ(*stopped, 3u);
  auto other = run_inherited({"powershell", {"-Command", "Get-Date"}});
  ASSERT_TRUE(other.has_value()) << other.error();
  EXPECT_EQ(*other, 0u);
  EXPECT_EQ(fakes.runs().size(), 2u);
}

// The detached child is held until the gate file exists: a runner that waited would never return.
TEST(ProcessRunner, DetachedStartReturnsWhileTheChildStillRuns) {
  FakePrograms fakes;
  fakes.install("explorer.exe");
  const fs::path gate = fakes.root() / "gate";
  fakes.answer("explorer.exe", {.wait_for = gate});
  auto started = spawn_detached({"explorer.exe", {"shell:AppsFolder\\OpenAI.Codex_x!App"}});
  ASSERT_TRUE(started.has_value()) << started.error();
  // Waits until the fake has recorded the run, since the detached child may get there only after
  // spawn_detached has returned.
  const auto runs = fakes.wait_for_runs(1);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].program, "explorer.exe");
  EXPECT_EQ(runs[0].args, std::vector<std::string>{"shell:AppsFolder\\OpenAI.Codex_x!App"});
  // No .seen file yet, so the child is still held at the gate although spawn_detached has already
  // returned.
  EXPECT_FALSE(fs::exists(fs::path(gate.string() + ".seen")));
  std::ofstream(gate) << "go";
  // Creating the gate releases the child, and the .seen file shows that it ran past the gate.
  EXPECT_TRUE(testkit::wait_for_path(fs::path(gate.string() + ".seen")));
}

}  // namespace
}  // namespace pelmo::platform
