// The Windows process runner: exact command lines, captured output, exit codes and start failures.
#include "platform/process_runner.hpp"

#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/text.hpp"

namespace pelmo::platform {
namespace {

namespace fs = std::filesystem;

// The build folder as Wine sees it: the Unix root is drive Z:.
fs::path fixture(const std::string& name) {
  // When the fixture folder is an absolute Unix path, each slash becomes a backslash and "Z:" goes
  // in front, so "/b/fx" becomes "Z:\b\fx"; any other text is used as it stands.
  std::string dir = PELMO_WINDOWS_FIXTURE_DIR;
  if (dir.starts_with("/")) {
    for (auto& c : dir) c = c == '/' ? '\\' : c;
    dir = "Z:" + dir;
  }
  return fs::path(dir) / name;
}

// Sets a variable in this process's environment for the object's lifetime and removes it again, by
// passing a null value, on destruction; only the name pointer is kept, so the name must outlive
// the object, as the literals here do.
class EchoEnv {
 public:
  EchoEnv(const wchar_t* name, const wchar_t* value) : name_(name) { SetEnvironmentVariableW(name, value); }
  EchoEnv(const EchoEnv&) = delete;
  EchoEnv& operator=(const EchoEnv&) = delete;
  ~EchoEnv() { SetEnvironmentVariableW(name_, nullptr); }

 private:
  const wchar_t* name_;
};

// Reads records of the form "<length>:<bytes><one separator byte>"; for "3:out\n" the colon is at
// 1, the length 3 takes "out", and pos moves to 1+1+3+1 = 6, the end. The length prefix lets empty
// arguments and ones holding colons or line breaks come back intact. Parsing stops at the first
// record without a colon.
std::vector<std::string> echoed(const std::string& out) {
  std::vector<std::string> args;
  std::size_t pos = 0;
  while (pos < out.size()) {
    const auto colon = out.find(':', pos);
    if (colon == std::string::npos) break;
    const auto length = std::stoul(out.substr(pos, colon - pos));
    args.push_back(out.substr(colon + 1, length));
    pos = colon + 1 + length + 1;
  }
  return args;
}

TEST(WindowsProcessRunner, ArgumentsArriveUnchanged) {
  // Each argument is one where joining the list into a single command line and splitting it again
  // could go wrong: blanks, an empty string, embedded quotes, trailing backslashes, a backslash
  // before a quote, a tab, a lone quote or backslash, and non-ASCII text.
  const std::vector<std::string> args = {
      "plain",
      "two words",
      "",
      "say \"hi\"",
      "C:\\Program Files\\Codex\\",
      "C:\\My Work\\\\",
      "a\\\"b",
      "\\\\server\\share",
      "tab\there",
      "\"",
      "\\",
      "--proxy-server=http://127.0.0.1:50123",
      "\u6587\u4EF6 \u5939",
      "& { $args[0] } 'x'",
  };
  auto result = run_captured({fixture("echo_args.exe"), args});
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(result->exit_code, 0u);
  EXPECT_EQ(echoed(result->stdout_bytes), args);
}

TEST(WindowsProcessRunner, ProgramPathWithBlanksIsStarted) {
  const fs::path copy = fs::temp_directory_path() / "pelmo runner test" / "Codex.exe";
  fs::create_directories(copy.parent_path());
  fs::copy_file(fixture("echo_args.exe"), copy, fs::copy_options::overwrite_existing);
  auto result = run_captured({copy, {"C:\\work space"}});
  // The folder is removed before the assertions, so a failed ASSERT cannot leave it behind.
  fs::remove_all(copy.parent_path());
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(echoed(result->stdout_bytes), std::vector<std::string>{"C:\\work space"});
}

TEST(WindowsProcessRunner, CapturesBothStreamsAndTheExitCode) {
  struct Case {
    const wchar_t* exit;
    std::uint32_t code;
    const wchar_t* err;
    std::string err_bytes;
  };
  // Each case pairs the exit value given to the program with the code expected back and its stderr
  // text with the UTF-8 bytes expected; 0xC0000005 needs the full unsigned 32-bit range.
  const std::vector<Case> cases = {
      {L"0", 0u, L"", ""},
      {L"1", 1u, L"Get-AppxPackage failed", "Get-AppxPackage failed"},
      {L"42", 42u, L"\u6587", "\u6587"},
      {L"0xC0000005", 0xC0000005u, L"crashed", "crashed"},
  };
  for (const auto& c : cases) {
    EchoEnv exit_code(L"PELMO_ECHO_EXIT", c.exit);
    EchoEnv err(L"PELMO_ECHO_STDERR", c.err);
    auto result = run_captured({fixture("echo_args.exe"), {"out"}});
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(result->exit_code, c.code);
    // In every case stdout is the one echoed argument in the length-prefixed form.
    EXPECT_EQ(result->stdout_bytes, "3:out\n");
    EXPECT_EQ(result->stderr_bytes, c.err_bytes);
  }
}

TEST(WindowsProcessRunner, LargeOutputOnBothStreamsDoesNotStall) {
  // 1024 repetitions give 1 MiB on each stream, more than a pipe holds, so reading one stream to
  // its end before the other could wait forever on a child blocked writing the other.
  EchoEnv repeat(L"PELMO_ECHO_REPEAT", L"1024");
  auto result = run_captured({fixture("echo_args.exe"), {}});
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(result->stdout_bytes.size(), 1024u * 1024u);
  EXPECT_EQ(result->stderr_bytes.size(), 1024u * 1024u);
}

TEST(WindowsProcessRunner, InheritedRunReturnsTheExitCode) {
  EchoEnv exit_code(L"PELMO_ECHO_EXIT", L"7");
  auto result = run_inherited({fixture("echo_args.exe"), {}});
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(*result, 7u);
}

TEST(WindowsProcessRunner, DetachedChildRunsWithItsArguments) {
  // A file left by an earlier run is removed first, so its contents cannot pass for this run's.
  const fs::path file = fs::temp_directory_path() / "pelmo-detached-echo.txt";
  fs::remove(file);
  const std::u16string name = text::to_utf16(text::path_text(file));
  // The UTF-16 text can be handed over as wchar_t because wchar_t is 16 bits on Windows.
  EchoEnv echo_file(L"PELMO_ECHO_FILE", reinterpret_cast<const wchar_t*>(name.c_str()));
  auto started = spawn_detached({fixture("echo_args.exe"), {"shell:AppsFolder\\OpenAI.Codex_x!App"}});
  ASSERT_TRUE(started.has_value()) << started.error();
  std::string seen;
  // Polls at most 2000 times, 10 ms apart, about 20 seconds, and stops as soon as the file yields
  // any bytes.
  for (int i = 0; i < 2000 && seen.empty(); ++i) {
    Sleep(10);
    HANDLE handle = CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE) continue;
    char buffer[256];
    DWORD n = 0;
    if (ReadFile(handle, buffer, sizeof buffer, &n, nullptr)) seen.assign(buffer, n);
    CloseHandle(handle);
  }
  fs::remove(file);
  EXPECT_EQ(echoed(seen), std::vector<std::string>{"shell:AppsFolder\\OpenAI.Codex_x!App"});
}

TEST(WindowsSystemPrograms, AreStartedFromTheWindowsFolderNotFromBesideUs) {
  wchar_t windows[MAX_PATH + 1];
  // The returned length excludes the terminator, so it can size the wstring directly.
  const UINT length = GetSystemWindowsDirectoryW(windows, MAX_PATH + 1);
  ASSERT_GT(length, 0u);
  const fs::path windows_folder(std::wstring(windows, length));
  EXPECT_EQ(system_program(SystemProgram::explorer), windows_folder / "explorer.exe");
  EXPECT_EQ(system_program(SystemProgram::powershell),
            windows_folder / "system32" / "WindowsPowerShell" / "v1.0" / "powershell.exe");

  // Copies planted in the current folder: a bare name starts them, the full path does not.
  const fs::path planted = fs::temp_directory_path() / "pelmo planted programs";
  fs::create_directories(planted);
  for (const char* name : {"powershell.exe", "explorer.exe"}) {
    fs::copy_file(fixture("echo_args.exe"), planted / name, fs::copy_options::overwrite_existing);
  }
  const fs::path previous = fs::current_path();
  // Switching into the planted folder makes it the place a bare program name is looked up from.
  fs::current_path(planted);
  auto bare = run_captured({"powershell", {"planted"}});
  // If the system's PowerShell runs, its output must not carry the planted copy's echo record for
  // -NoProfile; if it is absent, a not-found error is also accepted.
  auto full = run_captured({system_program(SystemProgram::powershell), {"-NoProfile", "-Command", "exit 0"}});
  // The folder is restored before any assertion, so a failed ASSERT cannot leave the process
  // inside the removed folder.
  fs::current_path(previous);
  fs::remove_all(planted);
  ASSERT_TRUE(bare.has_value()) << bare.error();
  EXPECT_EQ(echoed(bare->stdout_bytes), std::vector<std::string>{"planted"}) << "what a bare name would run";
  if (full) {
    EXPECT_EQ(full->stdout_bytes.find(":-NoProfile\n"), std::string::npos) << full->stdout_bytes;
  }
  EXPECT_TRUE(full || full.error().ends_with(" (os error 2)")) << "the system's own, or none at all";
}

TEST(WindowsProcessRunner, StartFailureIsTheSystemsMessage) {
  // A full path, a bare name and an empty path must each fail in all three run modes with the same
  // message: some system text followed by " (os error 2)".
  const std::vector<fs::path> missing = {fixture("no_such_program.exe"), "pelmo-no-such-program", ""};
  for (const auto& program : missing) {
    SCOPED_TRACE(program.string());
    auto captured = run_captured({program, {}});
    ASSERT_FALSE(captured.has_value());
    EXPECT_TRUE(captured.error().ends_with(" (os error 2)")) << captured.error();
    EXPECT_GT(captured.error().size(), std::string(" (os error 2)").size());
    auto detached = spawn_detached({program, {}});
    ASSERT_FALSE(detached.has_value());
    EXPECT_EQ(detached.error(), captured.error());
    auto inherited = run_inherited({program, {}});
    ASSERT_FALSE(inherited.has_value());
    EXPECT_EQ(inherited.error(), captured.error());
  }
}

}  // namespace
}  // namespace pelmo::platform
