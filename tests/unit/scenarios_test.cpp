#include "commands/scenarios.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <expected>
#include <filesystem>
#include <latch>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "commands/codex_files.hpp"
#include "testkit/fake_programs.hpp"
#include "testkit/scenario_trees.hpp"
#include "testkit/small_disk.hpp"

namespace pelmo::commands {
namespace {

namespace fs = std::filesystem;
using testkit::files_below;
using testkit::read_file;
using testkit::TempDir;

void put(const fs::path& path, const std::string& contents) {
  fs::create_directories(path.parent_path());
  ASSERT_TRUE(write_file(path, contents).has_value()) << path;
}

// Every entry below the folder, relative, with "/" after folders and "@" after links.
std::vector<std::string> tree(const fs::path& folder) {
  std::vector<std::string> out;
  if (!fs::exists(folder)) return out;
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
    std::string name = it->path().lexically_relative(folder).string();
    if (it->is_symlink()) name += "@";
    else if (it->is_directory()) name += "/";
    out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

struct Trees {
  TempDir dir;
  fs::path source = dir.path() / "pelmo-scenarios";
  fs::path target = dir.path() / "skills";
  ipc::ScenarioInstallInput input(std::vector<std::string> ids, std::vector<ipc::ScenarioInstallTemplate> t = {}) {
    return {source.string(), target.string(), std::move(ids), std::move(t)};
  }
};

const ipc::ScenarioInstallTemplate writer{"writer", "写作助手", "Helps \"write\"\\\nsecond line", "1.0.0"};

TEST(ScenarioTemplate, FilesAreWrittenByteForByte) {
  Trees t;
  const auto result = install_selected_pelmo_scenarios(t.input({"writer"}, {writer}));
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(result->installedIds, std::vector<std::string>{"writer"});
  EXPECT_EQ(tree(t.target), (std::vector<std::string>{"writer/", "writer/.pelmo-managed", "writer/SKILL.md",
                                                      "writer/manifest.json"}));
  EXPECT_EQ(read_file(t.target / "writer" / "manifest.json"),
            "{\"description\":\"Helps \\\"write\\\"\\\\\\nsecond line\",\"id\":\"writer\",\"install\":"
            "{\"directoryName\":\"writer\",\"target\":\"codex-skill\"},\"managedBy\":\"pelmo\","
            "\"selectedByDefault\":true,\"title\":\"写作助手\",\"version\":\"1.0.0\"}");
  EXPECT_EQ(read_file(t.target / "writer" / "SKILL.md"),
            "---\nname: writer\ndescription: Helps \"write\"\\\nsecond line\n---\n\n# 写作助手\n\n"
            "Helps \"write\"\\\nsecond line\n");
  EXPECT_EQ(read_file(t.target / "writer" / ".pelmo-managed"), "true\n");
}

TEST(ScenarioSource, CopiesTheTreeWithoutLinksAndMarksIt) {
  Trees t;
  const fs::path src = t.source / "coder";
  put(src / "manifest.json", R"({"managedBy": "pelmo", "id": "anything"})");
  put(src / "SKILL.md", "skill\n");
  put(src / "assets" / "deep" / "a.txt", "a");
  put(src / ".pelmo-managed", "stale");
  put(t.dir.path() / "outside.txt", "secret");
  fs::create_symlink(t.dir.path() / "outside.txt", src / "link.txt");
  fs::create_directory_symlink(t.dir.path(), src / "assets" / "up");
  fs::permissions(src / "SKILL.md", fs::perms::owner_read);

  const auto result = install_selected_pelmo_scenarios(t.input({"coder"}, {{"coder", "ignored", "x", "1"}}));
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(tree(t.target / "coder"), (std::vector<std::string>{".pelmo-managed", "SKILL.md", "assets/", "assets/deep/",
                                                                "assets/deep/a.txt", "manifest.json"}));
  EXPECT_EQ(read_file(t.target / "coder" / ".pelmo-managed"), "true\n");
  EXPECT_EQ(read_file(t.target / "coder" / "assets" / "deep" / "a.txt"), "a");
  EXPECT_EQ(fs::status(t.target / "coder" / "SKILL.md").permissions(), fs::perms::owner_read);
}

TEST(ScenarioInstall, ManagedFoldersAreReplacedOthersRefused) {
  Trees t;
  put(t.target / "writer" / ".pelmo-managed", "true\n");
  put(t.target / "writer" / "old-file.md", "old");
  put(t.target / "mine" / "SKILL.md", "the user's own");

  auto result = install_selected_pelmo_scenarios(t.input({"writer", "writer"}, {writer}));
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(result->installedIds, (std::vector<std::string>{"writer", "writer"}));
  EXPECT_FALSE(fs::exists(t.target / "writer" / "old-file.md"));

  result = install_selected_pelmo_scenarios(t.input({"mine"}, {{"mine", "t", "d", "1"}}));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "scenario is not managed by Pelmo");
  EXPECT_EQ(tree(t.target / "mine"), std::vector<std::string>{"SKILL.md"});
  EXPECT_EQ(read_file(t.target / "mine" / "SKILL.md"), "the user's own");
}

TEST(ScenarioInstall, ErrorsAndWhatTheyLeave) {
  struct Case {
    const char* name;
    std::vector<std::string> ids;
    std::vector<ipc::ScenarioInstallTemplate> templates;
    std::string manifest;  // written to source/<first id>/manifest.json when not empty
    std::string error;
  };
  const Case cases[] = {
      {"no template", {"missing"}, {writer}, "", "scenario template not found: missing"},
      {"dot-dot with a template", {".."}, {{"..", "t", "d", "1"}}, "", "invalid scenario id"},
      {"separator with a template", {"a/b"}, {{"a/b", "t", "d", "1"}}, "", "invalid scenario id"},
      {"separator without a template", {"x/y"}, {}, "", "scenario template not found: x/y"},
      {"empty id with a template", {""}, {{"", "t", "d", "1"}}, "", "invalid scenario id"},
      {"manifest of another letter case", {"coder"}, {}, R"({"managedBy": "Pelmo"})",
       "scenario manifest is not managed by Pelmo"},
      {"manifest that is not an object", {"coder"}, {}, R"(["pelmo"])", "scenario manifest is not managed by Pelmo"},
      {"manifest that does not parse", {"coder"}, {}, "{\n  \"managedBy\": ", "at line 2 column"},
  };
  for (const auto& c : cases) {
    Trees t;
    fs::create_directories(t.source);
    if (!c.manifest.empty()) put(t.source / c.ids.front() / "manifest.json", c.manifest);
    const auto result = install_selected_pelmo_scenarios(t.input(c.ids, c.templates));
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_NE(result.error().find(c.error), std::string::npos) << c.name << ": " << result.error();
    EXPECT_EQ(tree(t.target), std::vector<std::string>{}) << c.name;
  }

  // ".." names an existing entry of the source tree: refused before anything is read.
  Trees t;
  fs::create_directories(t.source);
  auto result = install_selected_pelmo_scenarios(t.input({".."}));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "invalid scenario id");

  // A failure keeps the scenarios installed before it and reports none.
  result = install_selected_pelmo_scenarios(t.input({"writer", "missing"}, {writer}));
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(fs::exists(t.target / "writer" / ".pelmo-managed"));
}

// A reinstall runs out of space: the installed scenario stays as it was, with its marker, so
// that a reinstall once there is room again is allowed and works.
TEST(ScenarioInstall, AReinstallThatRunsOutOfSpaceLeavesTheInstalledOneAsItWas) {
  struct Case {
    const char* name;
    bool from_source;
  };
  for (const auto& c : {Case{"from its source folder", true}, Case{"from a template", false}}) {
    SCOPED_TRACE(c.name);
    testkit::SmallDisk disk(128 * 1024);
    if (!disk.unavailable().empty()) GTEST_SKIP() << disk.unavailable();
    Trees t;
    t.target = disk.path() / "skills";
    const std::string long_text(3 * 4096, 'n');  // three pages of the disk
    const ipc::ScenarioInstallTemplate version_two{"writer", "写作助手", long_text, "2.0.0"};
    auto install = [&] {
      return install_selected_pelmo_scenarios(t.input({"writer"}, {version_two}));
    };
    put(t.source / "writer" / "manifest.json", R"({"managedBy": "pelmo", "version": "1"})");
    put(t.source / "writer" / "SKILL.md", "version one\n");
    put(t.source / "writer" / "old-only.md", "gone with version two\n");
    ASSERT_TRUE(install().has_value());
    const std::vector<std::string> installed = tree(t.target);
    ASSERT_EQ(installed, (std::vector<std::string>{"writer/", "writer/.pelmo-managed", "writer/SKILL.md",
                                                   "writer/manifest.json", "writer/old-only.md"}));

    // Version two is larger than the room left.
    if (c.from_source) {
      fs::remove(t.source / "writer" / "old-only.md");
      put(t.source / "writer" / "SKILL.md", long_text);
    } else {
      fs::remove_all(t.source / "writer");
    }
    ASSERT_TRUE(disk.fill_leaving(2));
    const auto failed = install();
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), "No space left on device (os error 28)");
    EXPECT_EQ(tree(t.target), installed) << "nothing staged is left, nothing installed is gone";
    EXPECT_EQ(read_file(t.target / "writer" / "SKILL.md"), "version one\n");
    EXPECT_EQ(read_file(t.target / "writer" / ".pelmo-managed"), "true\n");

    disk.make_room();
    const auto again = install();
    ASSERT_TRUE(again.has_value()) << again.error();
    EXPECT_EQ(tree(t.target), (std::vector<std::string>{"writer/", "writer/.pelmo-managed", "writer/SKILL.md",
                                                        "writer/manifest.json"}));
    EXPECT_NE(read_file(t.target / "writer" / "SKILL.md").find(long_text), std::string::npos);
  }
}

// What an install cut short by a kill left beside the skills is cleared by the next install of
// the same scenario; nothing else is.
TEST(ScenarioInstall, LeftoversOfAnInstallCutShortGoWithTheNextInstallOfThatScenario) {
  Trees t;
  put(t.target / ".writer.pelmo-Ab12Cd" / "SKILL.md", "half of a copy");
  put(t.target / ".writer.pelmo-Xy34Zw" / ".pelmo-managed", "true\n");  // an old version, moved aside
  put(t.target / ".coder.pelmo-Ab12Cd" / "SKILL.md", "another scenario's");
  put(t.target / ".writer.pelmo-notes", "a file, not a folder");
  put(t.target / ".writer.pelmo-lock", "");  // the lock of the install that was cut short
  put(t.target / ".writer-notes" / "todo.md", "the user's notes beside the scenario");
  put(t.target / ".writer" / "todo.md", "the user's");
  put(t.target / ".writers.pelmo-Ab12Cd" / "SKILL.md", "the staging of the scenario \"writers\"");
  put(t.dir.path() / "elsewhere" / "keep.md", "kept");
  fs::create_directory_symlink(t.dir.path() / "elsewhere", t.target / ".writer.pelmo-linked");
  put(t.target / "mine" / "SKILL.md", "the user's own");

  ASSERT_TRUE(install_selected_pelmo_scenarios(t.input({"writer"}, {writer})).has_value());
  EXPECT_EQ(tree(t.target),
            (std::vector<std::string>{".coder.pelmo-Ab12Cd/", ".coder.pelmo-Ab12Cd/SKILL.md", ".writer-notes/",
                                      ".writer-notes/todo.md", ".writer.pelmo-linked@", ".writer.pelmo-notes",
                                      ".writer/", ".writer/todo.md", ".writers.pelmo-Ab12Cd/",
                                      ".writers.pelmo-Ab12Cd/SKILL.md", "mine/", "mine/SKILL.md", "writer/",
                                      "writer/.pelmo-managed", "writer/SKILL.md", "writer/manifest.json"}));
  EXPECT_EQ(read_file(t.dir.path() / "elsewhere" / "keep.md"), "kept");
}

// Two installs of one scenario at once, round after round: from two source trees started
// together, or from a template started while the copy from a source tree is under way. The folder
// left is always one version whole, that of an install that answered ok, and an install that did
// not answer ok says why.
TEST(ScenarioInstall, TwoInstallsOfOneScenarioAtOnceLeaveOneVersionWhole) {
  Trees t;
  struct Version {
    ipc::ScenarioInstallInput input;
    testkit::FileTree whole;  // what the installed folder holds
  };
  Version from_source[2];
  for (int v = 0; v < 2; ++v) {
    const fs::path root = t.dir.path() / ("source-" + std::to_string(v));
    // The two differ in every file and in their number of files.
    from_source[v] = {{root.string(), t.target.string(), {"alpha"}, {}},
                      testkit::put_scenario_version(root, "alpha", v, 20, 15 - v)};
  }
  const ipc::ScenarioInstallTemplate alpha{"alpha", "Alpha", "From the template", "3"};
  const Version from_template{{(t.dir.path() / "no-source").string(), t.target.string(), {"alpha"}, {alpha}},
                              {{".pelmo-managed", "true\n"},
                               {"SKILL.md", scenario_skill_text(alpha)},
                               {"manifest.json", scenario_manifest_text(alpha)}}};
  for (int round = 0; round < 30; ++round) {
    const bool staggered = round % 2 == 1;
    SCOPED_TRACE("round " + std::to_string(round) + (staggered ? ", a template during a copy" : ", two copies"));
    const Version* versions[] = {&from_source[0], staggered ? &from_template : &from_source[1]};
    std::expected<ipc::ScenarioInstallResult, std::string> answers[2];
    {
      std::latch start(2);
      std::atomic<bool> first_done = false;
      std::jthread first([&] {
        start.arrive_and_wait();
        answers[0] = install_selected_pelmo_scenarios(versions[0]->input);
        first_done = true;
      });
      std::jthread second([&] {
        start.arrive_and_wait();
        while (staggered && !first_done && !testkit::staged_copy_under_way(t.target, "alpha")) std::this_thread::yield();
        answers[1] = install_selected_pelmo_scenarios(versions[1]->input);
      });
    }
    const auto installed = files_below(t.target / "alpha");
    bool whole_of_an_ok_install = false;
    for (int v = 0; v < 2; ++v) {
      if (!answers[v]) {
        EXPECT_FALSE(answers[v].error().empty());
      }
      whole_of_an_ok_install = whole_of_an_ok_install || (answers[v] && installed == versions[v]->whole);
    }
    EXPECT_TRUE(whole_of_an_ok_install) << installed.size() << " files installed, versions of "
                                        << versions[0]->whole.size() << " and " << versions[1]->whole.size()
                                        << "; answers " << (answers[0] ? "ok" : answers[0].error()) << ", "
                                        << (answers[1] ? "ok" : answers[1].error());
    EXPECT_EQ(::testkit::names_in(t.target), std::vector<std::string>{"alpha"}) << "nothing staged is left";
    if (::testing::Test::HasFailure()) break;
  }
}

// The staged folder is taken away while the copy into it is under way (by another program, or by
// hand): the install fails with the system's text instead of going on in a new folder, and the
// installed version stays as it was.
TEST(ScenarioInstall, AnInstallWhoseStagedFolderIsTakenAwayFailsAndKeepsTheInstalledOne) {
  Trees t;
  // A copy of folders alone: once the staged folder is gone, what the copy does next is make one.
  put(t.source / "alpha" / "manifest.json", R"({"managedBy":"pelmo"})");
  for (int part = 0; part < 500; ++part) fs::create_directories(t.source / "alpha" / ("part-" + std::to_string(part)));
  std::vector<std::string> whole = tree(t.source / "alpha");
  whole.push_back(".pelmo-managed");
  std::sort(whole.begin(), whole.end());
  const ipc::ScenarioInstallTemplate alpha{"alpha", "Alpha", "From the template", "3"};
  // Until the copy is caught under way (on a busy machine it may end first, and is tried again).
  for (int attempt = 0; attempt < 20; ++attempt) {
    ASSERT_TRUE(install_selected_pelmo_scenarios(t.input({"alpha"}, {alpha})).has_value());
    const auto installed = tree(t.target);
    std::expected<ipc::ScenarioInstallResult, std::string> answer;
    std::atomic<bool> done = false;
    std::jthread install([&] {
      answer = install_selected_pelmo_scenarios(t.input({"alpha"}));
      done = true;
    });
    std::optional<fs::path> staged;
    while (!done && !(staged = testkit::staged_copy_under_way(t.target, "alpha"))) std::this_thread::yield();
    std::error_code taken;
    if (staged) fs::rename(*staged, t.dir.path() / ("taken-" + std::to_string(attempt)), taken);
    install.join();
    if (!staged || taken) continue;
    // Taken only once the new folder was in place: what was taken is the old one, on its way out.
    if (answer && tree(t.target / "alpha") == whole) continue;

    ASSERT_FALSE(answer.has_value()) << "answered ok with " << tree(t.target / "alpha").size() << " entries";
    EXPECT_EQ(answer.error(), "No such file or directory (os error 2)");
    EXPECT_EQ(tree(t.target), installed);
    return;
  }
  FAIL() << "no copy was caught under way";
}

TEST(ScenarioInstall, EmptySelectionTouchesNothing) {
  Trees t;
  const auto result = install_selected_pelmo_scenarios(t.input({}, {writer}));
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->installedIds.empty());
  EXPECT_FALSE(fs::exists(t.target));
  EXPECT_EQ(install_selected_pelmo_scenarios({"  ", t.target.string(), {}, {}}).error(), "path is required");
}

}  // namespace
}  // namespace pelmo::commands
