// Folders and whole-file writes on Windows, under Wine.
#include "platform/files.hpp"

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "testkit/scoped_env.hpp"

namespace pelmo::platform {
namespace {

namespace fs = std::filesystem;

// Scratch folder unique to this process under the system temp folder, cleared on construction and
// removed on destruction; copying is deleted so no two owners remove one tree.
class Folder {
 public:
  Folder() : path_(fs::temp_directory_path() / ("pelmo files test " + std::to_string(GetCurrentProcessId()))) {
    // Clears anything left by an earlier run that had the same process id.
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  ~Folder() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

using ::testkit::names_in;
using ::testkit::read_file;

TEST(WindowsFiles, FolderIsMadeOnceAndAFileInItsPlaceIsRefused) {
  Folder temp;
  const fs::path downloads = temp.path() / "pelmo-downloads";
  ASSERT_TRUE(ensure_private_folder(downloads));
  // A second call on an existing folder must succeed, so callers may call it before every use.
  ASSERT_TRUE(ensure_private_folder(downloads)) << "a second time is fine";
  EXPECT_TRUE(fs::is_directory(downloads));

  const fs::path taken = temp.path() / "taken";
  std::ofstream(taken) << "x";
  // A regular file at the path is refused, not replaced, and the message quotes the full path.
  const auto refused = ensure_private_folder(taken);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "refused the folder " + taken.string() + ": it is not a folder");
}

TEST(WindowsFiles, WholeFileWritesReplaceOrLeaveTheOldFile) {
  Folder temp;
  const fs::path file = temp.path() / "config.toml";
  // The old content is longer than the new text, so a write that did not truncate would leave a
  // tail behind.
  std::ofstream(file, std::ios::binary) << "model = \"old\" and more than the new text\n";
  ASSERT_TRUE(write_file_atomically(file, "model = \"new\"\n", FileAccess::kept));
  EXPECT_EQ(read_file(file), "model = \"new\"\n");
  // Only config.toml remains, so the temporary file used by the write was not left beside it.
  EXPECT_EQ(names_in(temp.path()), std::vector<std::string>{"config.toml"});

  // A folder in the file's place: the rename fails, the folder and what is in it stay.
  const fs::path blocked = temp.path() / "auth.json";
  fs::create_directory(blocked);
  std::ofstream(blocked / "inside") << "kept";
  // The target is a folder holding a file, so putting the new file in its place fails.
  const auto failed = write_file_atomically(blocked, "{}", FileAccess::owner_only);
  ASSERT_FALSE(failed);
  // Only the closing parenthesis is checked, leaving the system-specific text before it unpinned.
  EXPECT_TRUE(failed.error().ends_with(")")) << failed.error();
  EXPECT_EQ(read_file(blocked / "inside"), "kept");
  EXPECT_EQ(names_in(temp.path()), (std::vector<std::string>{"auth.json", "config.toml"})) << "no temporary file";
}

TEST(WindowsFiles, AWholeCopyReplacesTheTargetAndKeepsTheAttributes) {
  Folder temp;
  const fs::path from = temp.path() / "config.toml";
  const fs::path to = temp.path() / "config.toml.pelmo-backup-T1";
  std::ofstream(from, std::ios::binary) << "model = \"o3\"\n";
  std::ofstream(to, std::ios::binary) << "an older and longer copy\n";
  // Copying onto an existing longer file must replace it entirely rather than overwrite a prefix.
  ASSERT_TRUE(copy_file_atomically(from, to));
  EXPECT_EQ(read_file(to), "model = \"o3\"\n");

  // A read-only file gives a read-only copy.
  ASSERT_TRUE(SetFileAttributesW(from.c_str(), FILE_ATTRIBUTE_READONLY));
  const fs::path second = temp.path() / "config.toml.pelmo-backup-T2";
  ASSERT_TRUE(copy_file_atomically(from, second));
  // The read-only attribute of the source is carried onto the copy.
  EXPECT_NE(GetFileAttributesW(second.c_str()) & FILE_ATTRIBUTE_READONLY, 0u);
  EXPECT_EQ(read_file(second), "model = \"o3\"\n");

  const auto missing = copy_file_atomically(temp.path() / "missing", temp.path() / "copy");
  ASSERT_FALSE(missing);
  // A missing source gives an error ending in the OS error code, and the listing below shows no
  // temporary file left beside the targets.
  EXPECT_TRUE(missing.error().ends_with(" (os error 2)")) << missing.error();
  EXPECT_EQ(names_in(temp.path()),
            (std::vector<std::string>{"config.toml", "config.toml.pelmo-backup-T1", "config.toml.pelmo-backup-T2"}))
      << "no temporary file";
  // Attributes are reset to normal before the Folder destructor removes the tree holding both
  // read-only files.
  for (const auto& file : {from, second}) SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_NORMAL);
}

// Windows cannot swap two folders in one step: the installed one is moved aside first.
TEST(WindowsFiles, ANewFolderTakesThePlaceOfTheOldOne) {
  Folder temp;
  const fs::path target = temp.path() / "writer";
  // The first pass installs into a free path; the second runs over the folder the first pass left,
  // with an extra old.md added to it.
  for (const bool installed : {false, true}) {
    SCOPED_TRACE(installed ? "over an installed folder" : "into a free place");
    if (installed) std::ofstream(target / "old.md") << "old";
    // The staging folder is made beside the target, with a dotted name built from the target's
    // name, so both sit in the same parent.
    auto staged = create_folder_beside(target);
    ASSERT_TRUE(staged) << staged.error();
    EXPECT_TRUE(staged->filename().wstring().starts_with(L".writer.pelmo-")) << staged->string();
    std::ofstream(*staged / "SKILL.md") << "new";
    // The second pass shows old.md is gone, so the old folder is replaced as a whole, not merged.
    ASSERT_TRUE(replace_folder(*staged, target));
    EXPECT_EQ(names_in(target), std::vector<std::string>{"SKILL.md"});
    // Neither the staging folder nor the old folder that was moved aside survives.
    EXPECT_EQ(names_in(temp.path()), std::vector<std::string>{"writer"}) << "the old folder is gone";
  }
}

// The new folder cannot take the old one's place (here it is gone): the old one is moved back.
TEST(WindowsFiles, TheInstalledFolderStaysWholeWhenTheNewOneCannotTakeItsPlace) {
  Folder temp;
  const fs::path target = temp.path() / "writer";
  fs::create_directories(target / "docs");
  std::ofstream(target / "SKILL.md") << "installed";
  std::ofstream(target / "docs" / "guide.md") << "guide";
  // The staging path does not exist, so the move into place fails; the installed folder must then
  // be back whole, its nested folder and contents included.
  ASSERT_FALSE(replace_folder(temp.path() / ".writer.pelmo-gone00", target));
  EXPECT_EQ(names_in(temp.path()), std::vector<std::string>{"writer"});
  EXPECT_EQ(names_in(target), (std::vector<std::string>{"SKILL.md", "docs"}));
  EXPECT_EQ(read_file(target / "SKILL.md"), "installed");
  EXPECT_EQ(read_file(target / "docs" / "guide.md"), "guide");
}

// Threads that each take the lock of one folder again and again: never two hold it at once, and
// nothing is written beside the folder.
TEST(WindowsFiles, OneHolderOfAFolderLockAtATime) {
  Folder temp;
  const fs::path target = temp.path() / "writer";
  // holding counts current lock holders; any increment that finds it already non-zero is an
  // overlap.
  std::atomic<int> holding = 0;
  std::atomic<int> overlaps = 0;
  std::atomic<int> failures = 0;
  {
    // The latch holds all three threads until each has arrived, so their loops contend from the
    // first iteration.
    std::latch start(3);
    std::vector<std::thread> holders;
    for (int h = 0; h < 3; ++h) {
      holders.emplace_back([&, h] {
        start.arrive_and_wait();
        for (int i = 0; i < 300; ++i) {
          // Threads 0 and 2 lock "writer" and thread 1 locks "WRITER"; zero overlaps requires both
          // spellings to give one lock, as Windows names are case-insensitive.
          auto lock = FolderLock::acquire(h % 2 == 0 ? target : temp.path() / "WRITER");
          if (!lock) {
            // A failed acquire is counted and ends that thread early, since gtest assertions
            // belong on the main thread.
            ++failures;
            return;
          }
          if (holding.fetch_add(1) != 0) ++overlaps;
          // Yielding while holding widens the window in which another thread would overlap if the
          // lock did not exclude it.
          for (int turn = 0; turn < 5; ++turn) std::this_thread::yield();
          holding.fetch_sub(1);
        }
      });
    }
    for (auto& holder : holders) holder.join();
  }
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(overlaps, 0);
  // No lock file or other entry is left in the temp folder once all locks are released.
  EXPECT_EQ(names_in(temp.path()), std::vector<std::string>{});
}

TEST(WindowsFiles, OpenedFilesAppendOrTruncate) {
  Folder temp;
  const fs::path file = temp.path() / "assistant.log";
  for (const char* line : {"one\n", "two\n"}) {
    // Each pass opens, writes one line and closes, so append mode must keep the line written by
    // the pass before.
    auto log = WritableFile::open_no_follow(file, WritableFile::Mode::append);
    ASSERT_TRUE(log) << log.error();
    ASSERT_TRUE(log->write(line));
    ASSERT_TRUE(log->close());
  }
  EXPECT_EQ(read_file(file), "one\ntwo\n");
  {
    // This file is closed by its destructor at the end of the block, not by close(), and the
    // content must still be complete afterwards.
    auto replaced = WritableFile::open_no_follow(file, WritableFile::Mode::truncate);
    ASSERT_TRUE(replaced) << replaced.error();
    ASSERT_TRUE(replaced->write("three\n"));
  }
  EXPECT_EQ(read_file(file), "three\n");
}

}  // namespace
}  // namespace pelmo::platform
