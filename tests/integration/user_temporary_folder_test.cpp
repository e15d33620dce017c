// Without TMPDIR and LOCALAPPDATA the downloads folder and the runtime log live in folders of the
// user's own, so another account that takes the program's names in the shared /tmp first stops
// neither. The /tmp here is a private one: a thread of the test gets a mount namespace of its own
// with a fresh /tmp, and what another account could have left is planted there, not in the /tmp
// that the machine's other users share.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <thread>

#include "commands/installer.hpp"
#include "core/runtime_log.hpp"
#include "pelmo/deployment.hpp"
#include "platform/environment.hpp"
#include "testkit/local_http_server.hpp"
#include "testkit/recording_event_sink.hpp"
#include "testkit/scoped_env.hpp"

namespace {

namespace fs = std::filesystem;
using ::testkit::ScopedEnv;
using ::testkit::TempDir;

constexpr uid_t another_account = 65534;

// Runs `body` on a thread whose /tmp is a fresh file system that no other process sees; `folder`
// (the test's own, which may lie in the shared /tmp) stays reachable at its path. Answers the
// reason when the system does not allow it.
std::string with_private_tmp(const fs::path& folder, const std::function<void()>& body) {
  std::string refused;
  std::thread([&] {
    // A mount namespace unshared by one thread belongs to that thread alone and ends with it.
    int kept = -1;
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        (kept = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)) < 0 ||
        ::mount("pelmo-private-tmp", "/tmp", "tmpfs", 0, "mode=1777") != 0) {
      refused = std::string("no private mount namespace: ") + std::strerror(errno);
    } else {
      std::error_code ignored;
      fs::create_directories(folder, ignored);
      const std::string kept_path = "/proc/thread-self/fd/" + std::to_string(kept);
      if (::mount(kept_path.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        refused = std::string("cannot keep the test's folder: ") + std::strerror(errno);
      } else {
        body();
      }
    }
    if (kept >= 0) ::close(kept);
  }).join();
  return refused;
}

// What another account leaves: a folder of its own that anyone may write to.
void plant_other_accounts_folder(const fs::path& path) {
  ASSERT_EQ(::mkdir(path.c_str(), 01777), 0) << path << ": " << std::strerror(errno);
  ASSERT_EQ(::chmod(path.c_str(), 01777), 0);
  ASSERT_EQ(::chown(path.c_str(), another_account, another_account), 0) << std::strerror(errno);
}

fs::perms permissions_of(const fs::path& path) { return fs::status(path).permissions(); }

TEST(UserTemporaryFolder, DownloadsAndTheLogGoToTheUsersOwnFoldersWhenTmpIsTaken) {
  if (::geteuid() != 0) GTEST_SKIP() << "planting another account's folders needs root";
  TempDir own;
  pelmo::testkit::LocalHttpServer server;
  pelmo::testkit::ScriptedResponse installer;
  installer.body = "installer bytes";
  server.set_response("/Codex.exe", installer);
  const std::string identifier(pelmo::deployment::application_identifier);

  struct Case {
    const char* name;
    std::optional<std::string> runtime, cache, home;
    fs::path expected;
  };
  const fs::path home = own.path() / "home";
  const Case cases[] = {
      {"the runtime folder", (own.path() / "runtime").string(), (own.path() / "cache").string(), home.string(),
       own.path() / "runtime"},
      {"the cache folder, a relative runtime folder being none", "run/user", (own.path() / "cache").string(),
       home.string(), own.path() / "cache"},
      {"the cache folder in the home folder", std::nullopt, std::nullopt, home.string(), home / ".cache"},
  };
  ScopedEnv no_tmpdir("TMPDIR", std::nullopt);
  ScopedEnv no_local_app_data("LOCALAPPDATA", std::nullopt);

  const std::string refused = with_private_tmp(own.path(), [&] {
    plant_other_accounts_folder("/tmp/pelmo-downloads");
    plant_other_accounts_folder("/tmp/" + identifier);
    std::vector<std::string> names_before = ::testkit::names_in("/tmp");

    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      ScopedEnv runtime("XDG_RUNTIME_DIR", c.runtime);
      ScopedEnv cache("XDG_CACHE_HOME", c.cache);
      ScopedEnv home_folder("HOME", c.home);

      const auto folder = pelmo::platform::user_temporary_folder();
      ASSERT_TRUE(folder.has_value()) << folder.error();
      EXPECT_EQ(*folder, c.expected);
      EXPECT_EQ(permissions_of(*folder), fs::perms::owner_all) << "a missing folder is made for the user alone";

      pelmo::testkit::RecordingEventSink sink;
      const auto downloaded = pelmo::commands::download_installer(
          pelmo::ipc::InstallerDownloadInput{server.url("/Codex.exe"), "Codex.exe", std::nullopt}, sink, {});
      ASSERT_TRUE(downloaded.has_value()) << downloaded.error();
      EXPECT_EQ(downloaded->path, c.expected / "pelmo-downloads" / "Codex.exe");
      EXPECT_EQ(::testkit::read_file(downloaded->path), "installer bytes");
      EXPECT_EQ(permissions_of(c.expected / "pelmo-downloads"), fs::perms::owner_all);

      const auto logged = pelmo::core::write_runtime_log("detect_codex_installation: probe");
      ASSERT_TRUE(logged.has_value()) << logged.error();
      EXPECT_EQ(pelmo::core::runtime_log_dir(), c.expected / identifier / "logs");
      EXPECT_NE(::testkit::read_file(c.expected / identifier / "logs" / "assistant.log").find("probe"),
                std::string::npos);

      // The taken names were left alone and nothing new appeared in /tmp.
      EXPECT_EQ(::testkit::names_in("/tmp/pelmo-downloads"), std::vector<std::string>{});
      EXPECT_EQ(::testkit::names_in("/tmp/" + identifier), std::vector<std::string>{});
      EXPECT_EQ(::testkit::names_in("/tmp"), names_before);
    }
  });
  if (!refused.empty()) GTEST_SKIP() << refused;
}

// A folder above the downloads folder that another account can write to (or owns) lets it rename
// the user's folder during a download and put one of its own in its place: the download is
// refused before anything is asked for, and so is the log there. The fallback order is the same:
// a refused folder is not silently replaced by the next one. A shared folder that is sticky, as
// /tmp is, is fine.
TEST(UserTemporaryFolder, AFolderAboveTheDownloadsThatAnotherAccountCouldReplaceThingsInIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "planting another account's folders needs root";
  TempDir own;
  ::chmod(own.path().c_str(), 0755);
  pelmo::testkit::LocalHttpServer server;
  pelmo::testkit::ScriptedResponse installer;
  installer.body = "installer bytes";
  server.set_response("/Codex.exe", installer);
  const std::string identifier(pelmo::deployment::application_identifier);

  const fs::path home = own.path() / "home";
  auto make = [](const fs::path& path, mode_t mode, uid_t owner = 0) {
    fs::create_directories(path);
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    EXPECT_EQ(::chown(path.c_str(), owner, owner), 0);
    return path;
  };
  make(home / ".cache", 0777);
  make(own.path() / "others-runtime", 0700, another_account);
  make(own.path() / "open" / "cache", 0700);
  make(own.path() / "open", 0777);
  make(own.path() / "shared", 01777);
  make(own.path() / "cache", 0700);

  struct Case {
    const char* name;
    std::optional<std::string> tmpdir, runtime, cache;
    fs::path base;     // the temporary folder used
    fs::path refused;  // the folder named; empty: the download works
  };
  const Case cases[] = {
      {"the cache folder of the home folder open to all", std::nullopt, std::nullopt, std::nullopt, home / ".cache",
       home / ".cache"},
      {"a runtime folder of another account, before a cache folder that would do", std::nullopt,
       (own.path() / "others-runtime").string(), (own.path() / "cache").string(), own.path() / "others-runtime",
       own.path() / "others-runtime"},
      {"a cache folder inside one open to all", std::nullopt, std::nullopt, (own.path() / "open" / "cache").string(),
       own.path() / "open" / "cache", own.path() / "open"},
      {"TMPDIR open to all but sticky", (own.path() / "shared").string(), std::nullopt, std::nullopt,
       own.path() / "shared", {}},
      {"TMPDIR naming /tmp", "/tmp", std::nullopt, std::nullopt, "/tmp", {}},
      {"a cache folder of the user's own", std::nullopt, std::nullopt, (own.path() / "cache").string(),
       own.path() / "cache", {}},
  };
  ScopedEnv no_local_app_data("LOCALAPPDATA", std::nullopt);
  ScopedEnv home_folder("HOME", home.string());

  const std::string refused = with_private_tmp(own.path(), [&] {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      ScopedEnv tmpdir("TMPDIR", c.tmpdir);
      ScopedEnv runtime("XDG_RUNTIME_DIR", c.runtime);
      ScopedEnv cache("XDG_CACHE_HOME", c.cache);
      const auto requests_before = server.requests().size();

      pelmo::testkit::RecordingEventSink sink;
      const auto downloaded = pelmo::commands::download_installer(
          pelmo::ipc::InstallerDownloadInput{server.url("/Codex.exe"), "Codex.exe", std::nullopt}, sink, {});
      const auto logged = pelmo::core::write_runtime_log("detect_codex_installation: probe");
      if (c.refused.empty()) {
        ASSERT_TRUE(downloaded.has_value()) << downloaded.error();
        EXPECT_EQ(downloaded->path, c.base / "pelmo-downloads" / "Codex.exe");
        EXPECT_EQ(::testkit::read_file(downloaded->path), "installer bytes");
        EXPECT_TRUE(logged.has_value()) << logged.error();
        EXPECT_EQ(pelmo::core::runtime_log_dir(), c.base / identifier / "logs");
        continue;
      }
      const std::string error = "refused the folder " + c.refused.string() + ": another user can replace it";
      ASSERT_FALSE(downloaded.has_value());
      EXPECT_EQ(downloaded.error(), error);
      EXPECT_EQ(server.requests().size(), requests_before) << "nothing was downloaded";
      EXPECT_TRUE(sink.events().empty());
      EXPECT_EQ(::testkit::names_in(c.base), std::vector<std::string>{});
      ASSERT_FALSE(logged.has_value());
      EXPECT_EQ(logged.error(), error);
    }
  });
  if (!refused.empty()) GTEST_SKIP() << refused;
}

}  // namespace
