// The pure pieces of Codex detection and launch: quoting, PowerShell output, status texts, file tests.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "commands/codex_launch.hpp"
#include "testkit/fake_programs.hpp"

namespace pelmo::commands {
namespace {

namespace fs = std::filesystem;

// From the cases: an argument is quoted only when it is empty or contains a blank, a tab, a
// newline, U+3000, U+00A0 or a double quote. Inside quotes, each double quote gets a backslash,
// and backslashes are doubled only when a quote follows them, including the closing quote. So a
// trailing backslash in a quoted path is doubled, while unquoted arguments keep their backslashes
// as they are.
TEST(QuoteWindowsArg, FollowsTheCommandLineRules) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", "plain"},
      {"--proxy-server=http://127.0.0.1:4567", "--proxy-server=http://127.0.0.1:4567"},
      {"C:\\Users\\me\\work", "C:\\Users\\me\\work"},
      {"C:\\Program Files\\Codex", "\"C:\\Program Files\\Codex\""},
      {"C:\\My Work\\", "\"C:\\My Work\\\\\""},
      {"C:\\My Work\\\\", "\"C:\\My Work\\\\\\\\\""},
      {"a\\\"b", "\"a\\\\\\\"b\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"\"", "\"\\\"\""},
      {"", "\"\""},
      {"tab\there", "\"tab\there\""},
      {"line\nbreak", "\"line\nbreak\""},
      {"a\\b c", "\"a\\b c\""},
      {"no\\\\break", "no\\\\break"},
      {"ideographic\u3000space", "\"ideographic\u3000space\""},
      {"no-break\u00A0space", "\"no-break\u00A0space\""},
      {"\u6587\u4EF6", "\u6587\u4EF6"},
  };
  for (const auto& [input, quoted] : cases) {
    EXPECT_EQ(quote_windows_arg(input), quoted) << input;
  }
}

// The text is wrapped in single quotes and every single-quote character is doubled, including the
// curly and low-9 variants. $ and backticks stay literal inside single quotes, so nothing else is
// escaped.
TEST(PowershellLiteral, DoublesEverySingleQuoteKind) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"OpenAI.Codex_2p2nqsd0c76g0!App", "'OpenAI.Codex_2p2nqsd0c76g0!App'"},
      {"", "''"},
      {"\"C:\\My Work\\\\\" --x=$env:PATH `n", "'\"C:\\My Work\\\\\" --x=$env:PATH `n'"},
      {"it's", "'it''s'"},
      {"'; Remove-Item C:\\ -Recurse; '", "'''; Remove-Item C:\\ -Recurse; '''"},
      {"\u2018curly\u2019 \u201Alow\u201B", "'\u2018\u2018curly\u2019\u2019 \u201A\u201Alow\u201B\u201B'"},
  };
  for (const auto& [input, literal] : cases) {
    EXPECT_EQ(powershell_literal(input), literal) << input;
  }
}

// Lines split on LF. A CR is dropped only at a line's end, so a lone CR inside a line stays.
// Whitespace, including U+3000, is trimmed, blank lines are dropped, and invalid UTF-8 becomes
// U+FFFD.
TEST(PowershellOutputLines, SplitsTrimsAndDropsBlankLines) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"", {}},
      {"OpenAI.Codex_a\r\n", {"OpenAI.Codex_a"}},
      {"  OpenAI.Codex_a  \r\n", {"OpenAI.Codex_a"}},
      {"\r\n \r\n\tfirst\r\nsecond\n\n", {"first", "second"}},
      {"no line end", {"no line end"}},
      {"C:\\Program Files\\WindowsApps\\OpenAI.Codex_1.0_x64\r\n", {"C:\\Program Files\\WindowsApps\\OpenAI.Codex_1.0_x64"}},
      {"bad\xFFtail\n", {"bad\uFFFDtail"}},
      {"\u3000wide\u3000\n", {"wide"}},
      {"lone\rcarriage\n", {"lone\rcarriage"}},
  };
  for (const auto& [output, lines] : cases) {
    EXPECT_EQ(powershell_output_lines(output), lines) << output;
  }
}

// Codes below 0x80000000 print in decimal. Codes with the top bit set print as lowercase
// eight-digit hex. No code means a signal ended the process.
TEST(ExitStatusText, DecimalUnlessTheTopBitIsSet) {
  const std::vector<std::pair<std::optional<std::uint32_t>, std::string>> cases = {
      {0u, "exit code: 0"},
      {1u, "exit code: 1"},
      {0x7fffffffu, "exit code: 2147483647"},
      {0x80000000u, "exit code: 0x80000000"},
      {0xc0000005u, "exit code: 0xc0000005"},
      {0xffffffffu, "exit code: 0xffffffff"},
      {std::nullopt, "terminated by a signal"},
  };
  for (const auto& [code, text] : cases) {
    EXPECT_EQ(exit_status_text(code), text);
  }
}

TEST(AppxCodexExeCandidates, EachPrintedLocationGetsAppCodexExe) {
  // Each non-blank line is trimmed and gets app/Codex.exe appended; blanks inside a path stay.
  const auto candidates = appx_codex_exe_candidates("  /apps/OpenAI.Codex_1 \r\n\r\n/apps/Open AI\n");
  const std::vector<fs::path> expected = {fs::path("/apps/OpenAI.Codex_1") / "app" / "Codex.exe",
                                          fs::path("/apps/Open AI") / "app" / "Codex.exe"};
  EXPECT_EQ(candidates, expected);
  EXPECT_TRUE(appx_codex_exe_candidates("\r\n  \r\n").empty());
}

// file writes a two-byte file and creates its parents, folder makes a directory, and missing only
// builds a path. All of them live under a TempDir owned by each test.
class FirstCodexExe : public ::testing::Test {
 protected:
  fs::path file(const fs::path& relative) {
    const fs::path path = dir_.path() / relative;
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "MZ";
    return path;
  }
  fs::path folder(const fs::path& relative) {
    const fs::path path = dir_.path() / relative;
    fs::create_directories(path);
    return path;
  }
  fs::path missing(const fs::path& relative) { return dir_.path() / relative; }

 private:
  testkit::TempDir dir_;
};

// The candidates are passed over for being missing, being a directory, having a path component
// named resources in any letter case, or having the wrong name. The first candidate that passes
// wins, later ones are ignored, and the path is reported as given.
TEST_F(FirstCodexExe, TakesTheFirstCandidatePassingEveryTest) {
  const auto missing_one = missing("a/Codex.exe");
  const auto directory = folder("b/Codex.exe");
  const auto in_resources = file("Resources/c/Codex.exe");
  const auto in_upper_resources = file("d/RESOURCES/Codex.exe");
  const auto wrong_name = file("e/Codex.exe.bak");
  const auto good = file("f/Codex.exe");
  const auto later = file("g/Codex.exe");
  const auto found =
      first_codex_exe({missing_one, directory, in_resources, in_upper_resources, wrong_name, good, later});
  EXPECT_TRUE(found.installed);
  EXPECT_EQ(found.path, good.string());
  EXPECT_EQ(found.platform, "windows");
}

TEST_F(FirstCodexExe, NameIsComparedWithoutLetterCaseAndKeptAsSpelled) {
  const auto upper = file("Codex/CODEX.EXE");
  const auto found = first_codex_exe({upper});
  EXPECT_TRUE(found.installed);
  EXPECT_EQ(found.path, upper.string());
  // "resources" inside a longer name is no reason to pass a candidate over.
  const auto resourceful = file("my-resources-2/codex.exe");
  EXPECT_EQ(first_codex_exe({resourceful}).path, resourceful.string());
}

// A link is followed to test its target, but the link's own path is reported; a dangling link does
// not pass.
TEST_F(FirstCodexExe, LinksAreFollowed) {
  const auto target = file("real/Codex.exe");
  const auto link = missing("linked/Codex.exe");
  fs::create_directories(link.parent_path());
  fs::create_symlink(target, link);
  EXPECT_EQ(first_codex_exe({link}).path, link.string());
  const auto dangling = missing("dangling/Codex.exe");
  fs::create_directories(dangling.parent_path());
  fs::create_symlink(missing("nowhere/Codex.exe"), dangling);
  EXPECT_FALSE(first_codex_exe({dangling}).installed);
}

TEST_F(FirstCodexExe, NothingPassingGivesNotInstalled) {
  // A file name that is not valid UTF-8 also fails the tests. An empty list gives not installed,
  // and the platform still reads "windows".
  const auto found = first_codex_exe({missing("x/Codex.exe"), folder("y/Codex.exe"), file("z/resources/codex.exe"),
                                      file("w/Codex\xFF.exe")});
  EXPECT_FALSE(found.installed);
  EXPECT_FALSE(found.path.has_value());
  EXPECT_EQ(found.platform, "windows");
  EXPECT_FALSE(first_codex_exe({}).installed);
}

}  // namespace
}  // namespace pelmo::commands
