/*
 * Checks the runtime log. runtime_log_dir picks LOCALAPPDATA, or the temporary folder, then the
 * application identifier and "logs". write_runtime_log appends one "[seconds] text" line to
 * assistant.log and returns an error text on failure, and log_runtime writes the same way but
 * reports a failure on standard error. Each test gets its own temporary LOCALAPPDATA. The cases
 * cover rotation to assistant.log.1, owner-only folder permissions, and refusing symbolic links
 * and folders owned by another user.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <fstream>

#include "core/runtime_log.hpp"
#include "pelmo/deployment.hpp"
#include "testkit/fake_programs.hpp"
#include "testkit/planted_entries.hpp"

namespace pelmo::core {
namespace {

namespace fs = std::filesystem;

// local_app_data is declared after local so the folder exists before its path is put into
// LOCALAPPDATA; the paths below are derived from it the same way.
class RuntimeLog : public ::testing::Test {
 protected:
  pelmo::testkit::TempDir local;
  pelmo::testkit::ScopedEnv local_app_data{"LOCALAPPDATA", local.path().string()};
  fs::path folder = local.path() / std::string(deployment::application_identifier) / "logs";
  fs::path file = folder / "assistant.log";
  fs::path previous = folder / "assistant.log.1";

  // Writes size copies of c in binary mode, replacing earlier contents, so a test can set the log
  // to an exact byte count.
  void fill(const fs::path& path, std::uintmax_t size, char c) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out << std::string(size, c);
  }
};

std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A newline inside an entry is written as is, so one entry may span lines. Each entry starts with
// Unix time in seconds, bounded here by stamps taken before and after the writes.
TEST_F(RuntimeLog, FirstEntryCreatesFolderAndFileWithOneLinePerEntry) {
  EXPECT_EQ(runtime_log_dir(), folder);
  const auto before = now_seconds();
  ASSERT_TRUE(write_runtime_log("detect_codex_installation: start"));
  log_runtime("launch_codex: two\nlines 路径");
  const auto after = now_seconds();
  const auto text = pelmo::testkit::read_file(file);
  std::int64_t first = 0, second = 0;
  char rest1[64] = {}, rest2[64] = {};
  // sscanf pulls out both stamps so the whole text can then be compared exactly. %63[^\n] stays
  // within the 64-byte buffers.
  ASSERT_EQ(std::sscanf(text.c_str(), "[%ld] detect_codex_installation: %63[^\n]\n[%ld] %63[^\n]", &first, rest1, &second, rest2), 4)
      << text;
  EXPECT_GE(first, before);
  EXPECT_LE(second, after);
  EXPECT_EQ(text, "[" + std::to_string(first) + "] detect_codex_installation: start\n[" + std::to_string(second) +
                      "] launch_codex: two\nlines 路径\n");
  EXPECT_FALSE(fs::exists(previous));
}

// Rotation happens only when the file already exceeds 1'048'576 bytes. At exactly that size the
// entry is appended and assistant.log.1 is untouched. At one byte more, the file becomes
// assistant.log.1, replacing the older one, and a new file holds just the entry.
TEST_F(RuntimeLog, RotatesOnlyPastOneMebibyte) {
  fill(file, 1'048'576, 'a');
  fill(previous, 10, 'o');
  ASSERT_TRUE(write_runtime_log("kept"));
  EXPECT_GT(fs::file_size(file), 1'048'576U);  // appended, not rotated
  EXPECT_EQ(pelmo::testkit::read_file(previous), std::string(10, 'o'));

  fill(file, 1'048'577, 'b');
  ASSERT_TRUE(write_runtime_log("fresh"));
  EXPECT_EQ(fs::file_size(previous), 1'048'577U);  // the older generation is replaced
  EXPECT_EQ(pelmo::testkit::read_file(previous), std::string(1'048'577, 'b'));
  EXPECT_THAT(pelmo::testkit::read_file(file), ::testing::MatchesRegex(R"(\[[0-9]+\] fresh
)"));
}

// With LOCALAPPDATA unset, TMPDIR decides the base. A value that is not valid Unicode is treated
// like an unset one.
TEST_F(RuntimeLog, UnsetLocalAppDataUsesTheTemporaryFolder) {
  pelmo::testkit::TempDir temp;
  pelmo::testkit::ScopedEnv unset("LOCALAPPDATA", std::nullopt);
  pelmo::testkit::ScopedEnv tmpdir("TMPDIR", temp.path().string());
  const auto expected = temp.path() / std::string(deployment::application_identifier) / "logs";
  EXPECT_EQ(runtime_log_dir(), expected);
  ASSERT_TRUE(write_runtime_log("x"));
  EXPECT_TRUE(fs::exists(expected / "assistant.log"));
  {
    pelmo::testkit::ScopedEnv not_unicode("LOCALAPPDATA", "\xFF\xFE");
    EXPECT_EQ(runtime_log_dir(), expected);
  }
}

// Both folders the write creates get owner_all and nothing for others. A planted link or
// foreign-owned folder fails the write with a reason naming that folder, and no alternative folder
// is made beside it.
TEST_F(RuntimeLog, FoldersInTheTemporaryFolderAreTheUsersAlone) {
  pelmo::testkit::TempDir temp;
  pelmo::testkit::ScopedEnv unset("LOCALAPPDATA", std::nullopt);
  pelmo::testkit::ScopedEnv tmpdir("TMPDIR", temp.path().string());
  const auto ours = temp.path() / std::string(deployment::application_identifier);
  ASSERT_TRUE(write_runtime_log("x"));
  for (const auto& made : {ours, ours / "logs"}) {
    EXPECT_EQ(fs::status(made).permissions(), fs::perms::owner_all) << made;
  }

  // What another user could have made there first is refused, and nothing is written into it.
  const std::pair<testkit::Planted, std::string> cases[] = {
      {testkit::Planted::symbolic_link, "a symbolic link is in its place"},
      {testkit::Planted::other_users_folder, "another user owns it"},
  };
  for (const auto& [what, why] : cases) {
    SCOPED_TRACE(testkit::planted_name(what));
    fs::remove_all(ours);
    ASSERT_TRUE(testkit::plant(ours, what));
    const auto written = write_runtime_log("secret");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), "refused the folder " + ours.string() + ": " + why);
    fs::remove(ours);
    EXPECT_FALSE(fs::exists(ours.string() + ".elsewhere/logs"));
  }
}

// The link is refused rather than followed, so its target keeps its three bytes.
TEST_F(RuntimeLog, ALinkInTheLogFilesPlaceIsNotFollowed) {
  fs::create_directories(folder);
  const auto victim = local.path() / "victim";
  fill(victim, 3, 'v');
  fs::create_symlink(victim, file);
  const auto written = write_runtime_log("x");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "refused the file " + file.string() + ": a symbolic link is in its place");
  EXPECT_EQ(pelmo::testkit::read_file(victim), "vvv");
}

// An empty LOCALAPPDATA gives a relative path, resolved against the current folder at write time.
// The current folder is restored before the assertion so a failure cannot leave it changed.
TEST_F(RuntimeLog, EmptyLocalAppDataIsRelativeToTheCurrentFolder) {
  pelmo::testkit::ScopedEnv empty("LOCALAPPDATA", "");
  EXPECT_EQ(runtime_log_dir(), fs::path(std::string(deployment::application_identifier)) / "logs");
  const auto cwd = fs::current_path();
  fs::current_path(local.path());
  const auto written = write_runtime_log("relative");
  fs::current_path(cwd);
  ASSERT_TRUE(written);
  EXPECT_TRUE(fs::exists(file));
}

// A failed write returns a text ending in the OS error number. log_runtime prints that same text
// after a fixed prefix on standard error and does not stop the caller.
TEST_F(RuntimeLog, UnwritableLogIsReportedOnStandardErrorOnly) {
  fs::create_directories(file);  // a folder where the file should be: it cannot be opened
  const auto failed = write_runtime_log("lost");
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error(), ::testing::MatchesRegex(R"(.+ \(os error [0-9]+\))"));

  ::testing::internal::CaptureStderr();
  log_runtime("lost");  // returns normally
  const auto err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "[pelmo] failed to write runtime log: " + failed.error() + "\n");

  // A folder that cannot be created (a plain file is in the way) fails at the first step.
  fill(local.path() / "blocker", 1, 'x');
  pelmo::testkit::ScopedEnv blocked("LOCALAPPDATA", (local.path() / "blocker" / "inside").string());
  const auto no_folder = write_runtime_log("lost");
  ASSERT_FALSE(no_folder);
  EXPECT_THAT(no_folder.error(), ::testing::HasSubstr("(os error 20)"));  // ENOTDIR
}

}  // namespace
}  // namespace pelmo::core
