// Folders and whole-file writes on Windows, under Wine.
#include "platform/files.hpp"

#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "testkit/scoped_env.hpp"

namespace pelmo::platform {
namespace {

namespace fs = std::filesystem;

class Folder {
 public:
  Folder() : path_(fs::temp_directory_path() / ("pelmo files test " + std::to_string(GetCurrentProcessId()))) {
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
  ASSERT_TRUE(ensure_private_folder(downloads)) << "a second time is fine";
  EXPECT_TRUE(fs::is_directory(downloads));

  const fs::path taken = temp.path() / "taken";
  std::ofstream(taken) << "x";
  const auto refused = ensure_private_folder(taken);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "refused the folder " + taken.string() + ": it is not a folder");
}

TEST(WindowsFiles, WholeFileWritesReplaceOrLeaveTheOldFile) {
  Folder temp;
  const fs::path file = temp.path() / "config.toml";
  std::ofstream(file, std::ios::binary) << "model = \"old\" and more than the new text\n";
  ASSERT_TRUE(write_file_atomically(file, "model = \"new\"\n", FileAccess::kept));
  EXPECT_EQ(read_file(file), "model = \"new\"\n");
  EXPECT_EQ(names_in(temp.path()), std::vector<std::string>{"config.toml"});

  // A folder in the file's place: the rename fails, the folder and what is in it stay.
  const fs::path blocked = temp.path() / "auth.json";
  fs::create_directory(blocked);
  std::ofstream(blocked / "inside") << "kept";
  const auto failed = write_file_atomically(blocked, "{}", FileAccess::owner_only);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().ends_with(")")) << failed.error();
  EXPECT_EQ(read_file(blocked / "inside"), "kept");
  EXPECT_EQ(names_in(temp.path()), (std::vector<std::string>{"auth.json", "config.toml"})) << "no temporary file";
}

TEST(WindowsFiles, OpenedFilesAppendOrTruncate) {
  Folder temp;
  const fs::path file = temp.path() / "assistant.log";
  for (const char* line : {"one\n", "two\n"}) {
    auto log = WritableFile::open_no_follow(file, WritableFile::Mode::append);
    ASSERT_TRUE(log) << log.error();
    ASSERT_TRUE(log->write(line));
    ASSERT_TRUE(log->close());
  }
  EXPECT_EQ(read_file(file), "one\ntwo\n");
  {
    auto replaced = WritableFile::open_no_follow(file, WritableFile::Mode::truncate);
    ASSERT_TRUE(replaced) << replaced.error();
    ASSERT_TRUE(replaced->write("three\n"));
  }
  EXPECT_EQ(read_file(file), "three\n");
}

}  // namespace
}  // namespace pelmo::platform
