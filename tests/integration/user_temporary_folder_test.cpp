// Without TMPDIR and LOCALAPPDATA the downloads folder and the runtime log live in folders of the
// user's own, so another account that takes the program's names in the shared /tmp first stops
// neither. The /tmp here is a private one: a thread of the test gets a mount namespace of its own
// with a fresh /tmp, and what another account could have left is planted there, not in the /tmp
// that the machine's other users share. With TMPDIR naming a link in a shared folder, a link that
// another account owns is refused before that account can point it elsewhere; there the customer
// and the other account are two plain users, each in a child process of its own.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/installer.hpp"
#include "core/runtime_log.hpp"
#include "pelmo/deployment.hpp"
#include "platform/environment.hpp"
#include "testkit/fake_programs.hpp"
#include "testkit/local_http_server.hpp"
#include "testkit/other_account.hpp"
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

// A folder with the mode, owned by `owner`.
fs::path owned_folder(const fs::path& path, mode_t mode, uid_t owner = 0) {
  fs::create_directories(path);
  EXPECT_EQ(::chmod(path.c_str(), mode), 0);
  EXPECT_EQ(::chown(path.c_str(), owner, owner), 0);
  return path;
}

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
  owned_folder(home / ".cache", 0777);
  owned_folder(own.path() / "others-runtime", 0700, another_account);
  owned_folder(own.path() / "open" / "cache", 0700);
  owned_folder(own.path() / "open", 0777);
  owned_folder(own.path() / "shared", 01777);
  owned_folder(own.path() / "cache", 0700);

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

// The scene of the other account's attack: a shared sticky folder of root's, as /tmp is, holding
// the customer's own temporary folder and one of the other account's.
constexpr uid_t customer = 1500, other_account = 1501;

struct SharedTemporaryFolder {
  TempDir root;
  fs::path shared = owned_folder(root.path() / "tmp", 01777);
  fs::path customers = owned_folder(shared / "customer", 0700, customer);
  fs::path others = owned_folder(shared / "other", 0755, other_account);

  SharedTemporaryFolder() { ::chmod(root.path().c_str(), 0755); }

  // Points the link `link` in the shared folder to `target` as `account` does it: a new link
  // renamed over the old one. "turned", or the system's reason why not.
  std::string point(uid_t account, const fs::path& link, const fs::path& target) const {
    return pelmo::testkit::run_as(account, [&] { return turn(link, target); });
  }

  static std::string turn(const fs::path& link, const fs::path& target) {
    const fs::path next = link.parent_path() / ("." + link.filename().string() + ".next");
    if (::symlink(target.c_str(), next.c_str()) != 0) return std::strerror(errno);
    if (::rename(next.c_str(), link.c_str()) != 0) {
      const std::string why = std::strerror(errno);
      ::unlink(next.c_str());
      return why;
    }
    return "turned";
  }
};

std::string refused_folder(const fs::path& path) {
  return "refused the folder " + path.string() + ": another user can replace it";
}

// Every file and folder below `folder`.
std::vector<std::string> everything_in(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) out.push_back(entry.path().lexically_relative(folder));
  std::sort(out.begin(), out.end());
  return out;
}

// The customer's TMPDIR names a link in the shared folder to the customer's own temporary folder.
// Once a download has begun, the other account points its link to its own folder, which holds a
// partial download of its own, with one rename: the sticky folder lets it rename what it owns.
// Neither the answer nor the installer opened may then be the other account's bytes. A link of the
// customer's own, which the other account cannot rename, keeps working.
TEST(UserTemporaryFolder, ALinkOfAnotherAccountIsRefusedBeforeItCanBeTurnedMidDownload) {
  if (::geteuid() != 0) GTEST_SKIP() << "becoming other accounts needs root";
  SharedTemporaryFolder scene;
  const fs::path planted = owned_folder(scene.others / "pelmo-downloads", 0777, other_account) / "Codex.exe.part";
  const std::string others_bytes = "the other account's installer";
  std::ofstream(planted, std::ios::binary) << others_bytes;
  ASSERT_EQ(::chown(planted.c_str(), other_account, other_account), 0);
  const fs::path home = owned_folder(scene.root.path() / "home", 0700, customer);
  const fs::path others_link = scene.shared / "link", own_link = scene.shared / "mine";
  ASSERT_EQ(scene.point(other_account, others_link, scene.customers), "turned");
  ASSERT_EQ(scene.point(customer, own_link, scene.customers), "turned");

  pelmo::testkit::FakePrograms fakes;  // the opener, which the customer runs and records through
  fakes.install("powershell");
  for (const auto& entry : fs::recursive_directory_iterator(fakes.root())) {
    ASSERT_EQ(::lchown(entry.path().c_str(), customer, customer), 0) << entry.path();
  }
  ASSERT_EQ(::chown(fakes.root().c_str(), customer, customer), 0);
  pelmo::testkit::LocalHttpServer server;
  pelmo::testkit::ScriptedResponse slow;  // a download that takes a while, as a large one does
  slow.body = "the customer's own installer";
  slow.stall_after = 4;
  slow.stall_for = std::chrono::milliseconds(2000);
  server.set_response("/Codex.exe", slow);
  const fs::path downloaded = scene.customers / "pelmo-downloads" / "Codex.exe";

  struct Case {
    const char* name;
    fs::path tmpdir;
    std::string answer;
    std::string turned;  // what the other account's rename did once the download had begun
  };
  const Case cases[] = {
      {"a link of another account", others_link, nlohmann::json{{"err", refused_folder(others_link)}}.dump(),
       "not tried: no download began"},
      {"a link of the customer's own", own_link,
       nlohmann::json{{"ok", {{"path", (own_link / "pelmo-downloads" / "Codex.exe").string()},
                              {"sha256", "22a0b410103d2394ff3de0fd6722540d438e3a40521eedd22e24b522643f5995"}}}}
           .dump(),
       std::strerror(EPERM)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(scene.customers / "pelmo-downloads");
    const nlohmann::json input = {{"url", server.url("/Codex.exe")}, {"fileName", "Codex.exe"}, {"sha256", nullptr}};
    pelmo::testkit::ProgramAs program(customer, {PELMO_INVOKE_PATH, "download_and_open_installer", nlohmann::json{{"input", input}}.dump()},
                                      {{"TMPDIR", c.tmpdir.string()}, {"HOME", home.string()}, {"LOCALAPPDATA", std::nullopt}});
    std::string turned = "not tried: no download began";
    while (const auto line = program.next_error_line()) {
      if (line->starts_with("pelmo://installer-download-progress ") && turned.starts_with("not tried")) {
        turned = scene.point(other_account, c.tmpdir, scene.others);
      }
    }
    const auto result = program.finish();
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, c.answer + "\n");
    EXPECT_EQ(turned, c.turned);
    for (const auto& run : fakes.runs()) {
      ASSERT_EQ(run.args.size(), 5u);
      const std::string quoted = run.args[4];
      EXPECT_EQ(::testkit::read_file(quoted.substr(1, quoted.size() - 2)), slow.body) << "the installer opened";
    }
    EXPECT_EQ(everything_in(scene.others), (std::vector<std::string>{"pelmo-downloads", "pelmo-downloads/Codex.exe.part"}));
    EXPECT_EQ(::testkit::read_file(planted), others_bytes);
    if (turned == "turned") scene.point(other_account, c.tmpdir, scene.customers);
  }
  EXPECT_EQ(::testkit::read_file(downloaded), slow.body);
}

// With LOCALAPPDATA unset the log goes to the temporary folder. While the customer writes log
// entries, the other account turns its link back and forth, as fast as it can, between the
// customer's folder and a folder of its own that anyone may write to: nothing of the customer's
// ends up in the other account's folder.
TEST(UserTemporaryFolder, WithoutLocalAppDataNoLogEntryGoesThroughALinkOfAnotherAccount) {
  if (::geteuid() != 0) GTEST_SKIP() << "becoming other accounts needs root";
  SharedTemporaryFolder scene;
  ::chmod(scene.others.c_str(), 0777);
  const fs::path link = scene.shared / "link";
  ASSERT_EQ(scene.point(other_account, link, scene.customers), "turned");
  pelmo::testkit::ChildAs turning(other_account, [&] {
    for (bool to_own = true;; to_own = !to_own) SharedTemporaryFolder::turn(link, to_own ? scene.others : scene.customers);
    return std::string();
  });
  constexpr int entries = 500;
  const std::string written = pelmo::testkit::run_as(customer, [&] {
    ::setenv("TMPDIR", link.c_str(), 1);
    ::unsetenv("LOCALAPPDATA");
    std::map<std::string, int> outcomes;
    for (int i = 0; i < entries; ++i) {
      const auto logged = pelmo::core::write_runtime_log("detect_codex_installation: workspace /home/customer/private");
      ++outcomes[logged ? "ok" : logged.error()];
    }
    std::string out;
    for (const auto& [outcome, count] : outcomes) out += outcome + " x" + std::to_string(count) + "\n";
    return out;
  });
  turning.kill();
  EXPECT_EQ(written, refused_folder(link) + " x" + std::to_string(entries) + "\n");
  EXPECT_EQ(everything_in(scene.others), std::vector<std::string>{});
  EXPECT_EQ(everything_in(scene.customers), std::vector<std::string>{});
}

}  // namespace
