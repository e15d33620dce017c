#include "platform/files.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "testkit/planted_entries.hpp"
#include "testkit/scoped_env.hpp"

namespace pelmo::platform {
namespace {

namespace fs = std::filesystem;
using ::testkit::names_in;
using testkit::Planted;

unsigned mode_of(const fs::path& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0 ? (status.st_mode & 07777) : 0xFFFFFFFF;
}

void write_plain(const fs::path& path, std::string_view contents, unsigned mode) {
  std::ofstream(path, std::ios::binary) << contents;
  ::chmod(path.c_str(), mode);
}

TEST(PrivateFolder, IsCreatedOrNarrowedForTheUserAlone) {
  ::testkit::TempDir temp;
  const fs::path fresh = temp.path() / "fresh";
  ASSERT_TRUE(ensure_private_folder(fresh));
  EXPECT_EQ(mode_of(fresh), 0700u);

  const fs::path older = temp.path() / "older";  // left by an earlier version, open to all
  fs::create_directory(older);
  ::chmod(older.c_str(), 0755);
  std::ofstream(older / "kept") << "x";
  ASSERT_TRUE(ensure_private_folder(older));
  EXPECT_EQ(mode_of(older), 0700u);
  EXPECT_EQ(names_in(older), std::vector<std::string>{"kept"});

  ASSERT_TRUE(ensure_private_folder(fresh)) << "a second time is fine";
  EXPECT_FALSE(ensure_private_folder(temp.path() / "missing" / "child")) << "the parent must exist";
}

TEST(PrivateFolder, RefusesWhatAnotherUserCouldHavePutInItsPlace) {
  const std::pair<Planted, std::string> cases[] = {
      {Planted::symbolic_link, "a symbolic link is in its place"},
      {Planted::other_users_folder, "another user owns it"},
      {Planted::plain_file, "it is not a folder"},
  };
  for (const auto& [what, why] : cases) {
    SCOPED_TRACE(testkit::planted_name(what));
    ::testkit::TempDir temp;
    const fs::path folder = temp.path() / "pelmo-downloads";
    ASSERT_TRUE(testkit::plant(folder, what));
    const unsigned planted_mode = mode_of(folder);
    const auto made = ensure_private_folder(folder);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error(), "refused the folder " + folder.string() + ": " + why);
    EXPECT_EQ(mode_of(folder), planted_mode) << "left as it was found";
  }
}

TEST(AtomicWrite, ReplacesTheWholeFileWithTheAskedPermissions) {
  struct Case {
    const char* name;
    std::optional<unsigned> existing_mode;  // none: no file before
    FileAccess access;
    unsigned mode;
  };
  const Case cases[] = {
      {"new config", std::nullopt, FileAccess::kept, 0644},
      {"config the user narrowed", 0640, FileAccess::kept, 0640},
      {"new key file", std::nullopt, FileAccess::owner_only, 0600},
      {"key file open to all", 0644, FileAccess::owner_only, 0600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::testkit::TempDir temp;
    const fs::path file = temp.path() / "auth.json";
    if (c.existing_mode) write_plain(file, "old contents that are longer than the new", *c.existing_mode);
    ASSERT_TRUE(write_file_atomically(file, "{\"OPENAI_API_KEY\":\"k\"}", c.access));
    EXPECT_EQ(::testkit::read_file(file), "{\"OPENAI_API_KEY\":\"k\"}");
    EXPECT_EQ(mode_of(file), c.mode);
    EXPECT_EQ(names_in(temp.path()), std::vector<std::string>{"auth.json"}) << "no temporary file is left";
  }
}

TEST(AtomicWrite, AFailedWriteLeavesTheOldFileAsItWas) {
  ::testkit::TempDir temp;
  const fs::path file = temp.path() / "config.toml";
  write_plain(file, "model = \"old\"\n", 0644);

  // A full disk, as far as this process can tell: writes past 64 bytes fail.
  struct sigaction ignore {};
  struct sigaction previous {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGXFSZ, &ignore, &previous);
  rlimit saved{};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  rlimit small = saved;
  small.rlim_cur = 64;
  ::setrlimit(RLIMIT_FSIZE, &small);
  const auto written = write_file_atomically(file, std::string(4096, 'x'), FileAccess::kept);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::sigaction(SIGXFSZ, &previous, nullptr);

  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "File too large (os error 27)");
  EXPECT_EQ(::testkit::read_file(file), "model = \"old\"\n");
  EXPECT_EQ(names_in(temp.path()), std::vector<std::string>{"config.toml"});

  const fs::path in_missing_folder = temp.path() / "missing" / "config.toml";
  EXPECT_EQ(write_file_atomically(in_missing_folder, "x", FileAccess::kept).error(),
            "No such file or directory (os error 2)");
}

TEST(AtomicWrite, ALinkTheUserMadeStaysALink) {
  ::testkit::TempDir temp;
  fs::create_directory(temp.path() / "dotfiles");
  write_plain(temp.path() / "dotfiles" / "config.toml", "old", 0640);
  fs::create_symlink(temp.path() / "dotfiles" / "config.toml", temp.path() / "config.toml");
  ASSERT_TRUE(write_file_atomically(temp.path() / "config.toml", "new", FileAccess::kept));
  EXPECT_TRUE(fs::is_symlink(temp.path() / "config.toml"));
  EXPECT_EQ(::testkit::read_file(temp.path() / "dotfiles" / "config.toml"), "new");
  EXPECT_EQ(mode_of(temp.path() / "dotfiles" / "config.toml"), 0640u);
}

TEST(NoFollowOpen, AppendsTruncatesAndRefusesALinkInTheFilesPlace) {
  ::testkit::TempDir temp;
  const fs::path file = temp.path() / "assistant.log";
  for (const char* line : {"one\n", "two\n"}) {
    auto log = WritableFile::open_no_follow(file, WritableFile::Mode::append);
    ASSERT_TRUE(log) << log.error();
    ASSERT_TRUE(log->write(line));
    ASSERT_TRUE(log->close());
  }
  EXPECT_EQ(::testkit::read_file(file), "one\ntwo\n");
  {
    auto replaced = WritableFile::open_no_follow(file, WritableFile::Mode::truncate);
    ASSERT_TRUE(replaced);
    ASSERT_TRUE(replaced->write("three\n"));
  }  // closed when it goes
  EXPECT_EQ(::testkit::read_file(file), "three\n");

  const fs::path victim = temp.path() / "victim";
  write_plain(victim, "untouched", 0644);
  const fs::path link = temp.path() / "Codex.exe.part";
  fs::create_symlink(victim, link);
  for (auto mode : {WritableFile::Mode::append, WritableFile::Mode::truncate}) {
    const auto opened = WritableFile::open_no_follow(link, mode);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), "refused the file " + link.string() + ": a symbolic link is in its place");
  }
  EXPECT_EQ(::testkit::read_file(victim), "untouched");
}

}  // namespace
}  // namespace pelmo::platform
