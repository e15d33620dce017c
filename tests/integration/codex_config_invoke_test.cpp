// The Codex configuration, Chinese interface and scenario commands driven through pelmo-invoke,
// as the page drives them, on a temporary HOME.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "integration/codex_machine.hpp"
#include "testkit/background_process.hpp"
#include "testkit/child_process.hpp"
#include "testkit/fake_programs.hpp"
#include "testkit/scenario_trees.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using pelmo::testkit::read_file;
using ::testkit::names_in;

// The recommended config text; initialisation must write it back byte for byte, and the check
// reports a match only once it is there.
const std::string rec_toml =
    "model_provider = \"pelmo\"\n\n[model_providers.pelmo]\nname = \"Pelmo\"\n"
    "base_url = \"https://relay.pelmo.test/v1\"\nwire_api = \"responses\"\n";
// Compact on purpose: the written auth.json is the same object printed with two-space indentation.
const std::string rec_auth = "{\"OPENAI_API_KEY\":\"sk-test-1\"}";

// Creates missing parent folders; binary mode keeps CRLF line ends exactly as given, which the
// locale cases compare against.
void put(const fs::path& path, const std::string& contents) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << contents;
}

// Each test gets a fresh temporary directory as HOME; codex is where "~/.codex" resolves to, so
// results can be checked by absolute path.
class CodexFilesThroughInvoke : public ::testing::Test {
 protected:
  pelmo::testkit::TempDir home;
  fs::path codex = home.path() / ".codex";

  // emplace leaves a HOME passed by the caller untouched; the input is wrapped under "input", and
  // stdout is parsed as JSON whether or not the exit code was zero.
  json invoke(const std::string& command, const json& input, std::map<std::string, std::optional<std::string>> env = {}) {
    env.emplace("HOME", home.path().string());
    const auto result = pelmo::testkit::run_child({PELMO_INVOKE_PATH, command, json{{"input", input}}.dump()}, env);
    EXPECT_EQ(result.exit_code, 0) << command << " stderr: " << result.err;
    return json::parse(result.out);
  }
  // configRoot goes through the command's "~/" expansion, which reads HOME from the child's
  // environment.
  json config_input(const std::string& timestamp, const std::string& toml = rec_toml,
                    const std::string& auth = rec_auth) {
    return {{"configRoot", "~/.codex"}, {"timestamp", timestamp}, {"configToml", toml}, {"authJson", auth}};
  }
  json initialize(const std::string& timestamp, const std::string& auth = rec_auth) {
    return invoke("initialize_pelmo_codex_config", config_input(timestamp, rec_toml, auth));
  }
  // The default locale carries spaces on purpose: the answers report "zh-CN", so the command trims
  // it, while the case must match exactly.
  json desktop(bool restart = false, const std::string& locale = " zh-CN ") {
    return invoke("prepare_pelmo_codex_desktop", {{"configRoot", "~/.codex"},
                                                  {"locale", locale},
                                                  {"workspaceRoot", "~/Pelmo Workspace"},
                                                  {"restart", restart}});
  }
};

TEST_F(CodexFilesThroughInvoke, InitialisationOfAnEmptyFolderThenTheCheckMatches) {
  // Before anything exists, the check reports no match and must not create the folder.
  const json check = invoke("check_pelmo_codex_config", config_input("20261216T024500Z"));
  EXPECT_EQ(check, (json{{"ok", {{"configRoot", codex.string()}, {"matches", false}}}}));
  EXPECT_FALSE(fs::exists(codex)) << "the check writes nothing";

  // An empty folder gets both files and no backup, since there was nothing to save.
  EXPECT_EQ(initialize("20261216T024500Z"), (json{{"ok", {{"configRoot", codex.string()}, {"backupCreated", false}}}}));
  EXPECT_EQ(names_in(codex), (std::vector<std::string>{"auth.json", "config.toml"}));
  EXPECT_EQ(read_file(codex / "config.toml"), rec_toml);
  EXPECT_EQ(read_file(codex / "auth.json"), "{\n  \"OPENAI_API_KEY\": \"sk-test-1\"\n}");

  // After initialisation the check matches; a second initialisation now has files to back up.
  EXPECT_EQ(invoke("check_pelmo_codex_config", config_input("x"))["ok"]["matches"], true);
  EXPECT_EQ(initialize("20261216T024501Z")["ok"]["backupCreated"], true);
}

// Freshly written, auth.json is readable and writable by its owner only, and config.toml is also
// readable by group and others.
TEST_F(CodexFilesThroughInvoke, TheKeyFileIsTheUsersAloneAndTheConfigKeepsItsPermissions) {
  auto mode_of = [](const fs::path& path) { return fs::status(path).permissions(); };
  EXPECT_TRUE(initialize("T1").contains("ok"));
  EXPECT_EQ(mode_of(codex / "auth.json"), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(mode_of(codex / "config.toml"),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);

  // Files of an earlier run, one open to all, one the user narrowed: both are replaced whole.
  fs::permissions(codex / "auth.json", fs::perms::all);
  // Re-initialising puts auth.json back to owner-only even from fully open, while config.toml
  // keeps the narrower mode the user set.
  fs::permissions(codex / "config.toml", fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_TRUE(initialize("T2", "{\"OPENAI_API_KEY\":\"sk-test-2\"}").contains("ok"));
  EXPECT_EQ(mode_of(codex / "auth.json"), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(mode_of(codex / "config.toml"), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(read_file(codex / "auth.json"), "{\n  \"OPENAI_API_KEY\": \"sk-test-2\"\n}");
  // Each replaced file leaves a "<name>.pelmo-backup-<timestamp>" copy; names_in lists names
  // sorted, as every expected vector here assumes.
  EXPECT_EQ(names_in(codex), (std::vector<std::string>{"auth.json", "auth.json.pelmo-backup-T2", "config.toml",
                                                       "config.toml.pelmo-backup-T2"}))
      << "no temporary file is left";
}

// An existing auth.json is merged, not replaced: only the API key value changes, the other keys
// stay, and every object level comes out with its keys sorted, while the backup keeps the original
// bytes.
TEST_F(CodexFilesThroughInvoke, ExistingAuthJsonKeepsItsKeysSorted) {
  put(codex / "auth.json", "{\"tokens\": {\"z\": 1, \"a\": 2}, \"OPENAI_API_KEY\": \"old\", \"auth_mode\": \"chatgpt\"}");
  EXPECT_EQ(initialize("20261216T024500Z")["ok"]["backupCreated"], true);
  EXPECT_EQ(read_file(codex / "auth.json"),
            "{\n  \"OPENAI_API_KEY\": \"sk-test-1\",\n  \"auth_mode\": \"chatgpt\",\n  \"tokens\": {\n    \"a\": 2,\n"
            "    \"z\": 1\n  }\n}");
  EXPECT_EQ(read_file(codex / "auth.json.pelmo-backup-20261216T024500Z"),
            "{\"tokens\": {\"z\": 1, \"a\": 2}, \"OPENAI_API_KEY\": \"old\", \"auth_mode\": \"chatgpt\"}");
}

// Backups of both files are taken before the array root is refused, and neither original is
// changed.
TEST_F(CodexFilesThroughInvoke, AuthJsonArrayIsRefusedAfterBothBackups) {
  put(codex / "config.toml", "# mine\n");
  put(codex / "auth.json", "[1]");
  EXPECT_EQ(initialize("T1"), (json{{"err", "existing auth root must be a JSON object"}}));
  EXPECT_EQ(names_in(codex), (std::vector<std::string>{"auth.json", "auth.json.pelmo-backup-T1", "config.toml",
                                                       "config.toml.pelmo-backup-T1"}));
  EXPECT_EQ(read_file(codex / "config.toml"), "# mine\n");
  EXPECT_EQ(read_file(codex / "auth.json"), "[1]");
}

TEST_F(CodexFilesThroughInvoke, FiveBackupsArePrunedToThreeKeepingTheRepairBackup) {
  put(codex / "config.toml", "[desktop\n");  // does not parse: the repair backs it up
  const json prepared = desktop();
  ASSERT_TRUE(prepared.contains("ok")) << prepared;
  const auto repair = names_in(codex);
  // Only config.toml and its repair backup are here; the workspace folder lies outside .codex.
  ASSERT_EQ(repair.size(), 2u);
  ASSERT_TRUE(repair[1].starts_with("config.toml.pelmo-backup-desktop-repair-")) << repair[1];
  for (const char* stamp : {"20261216T010000Z", "20261216T020000Z", "20261216T030000Z", "20261216T040000Z"})
    ASSERT_TRUE(initialize(stamp).contains("ok"));
  EXPECT_EQ(names_in(codex), (std::vector<std::string>{"auth.json", "auth.json.pelmo-backup-20261216T020000Z",
                                                       "auth.json.pelmo-backup-20261216T030000Z",
                                                       "auth.json.pelmo-backup-20261216T040000Z", "config.toml",
                                                       "config.toml.pelmo-backup-20261216T030000Z",
                                                       "config.toml.pelmo-backup-20261216T040000Z", repair[1]}));
  EXPECT_EQ(read_file(codex / repair[1]), "[desktop\n");
}

// The second run's backup holds the config as the first run left it and overwrites the earlier
// backup of the same name, so the count stays at four.
TEST_F(CodexFilesThroughInvoke, SameTimestampTwiceReplacesTheFirstBackup) {
  put(codex / "config.toml", "model = \"o3\"\n");
  ASSERT_TRUE(initialize("T1").contains("ok"));
  const std::string first = read_file(codex / "config.toml");
  ASSERT_TRUE(initialize("T1").contains("ok"));
  EXPECT_EQ(read_file(codex / "config.toml.pelmo-backup-T1"), first);
  EXPECT_EQ(names_in(codex).size(), 4u);
}

// Empty, separator-bearing, drive-relative and ".." stamps are refused before anything is created:
// not even .codex appears under HOME.
TEST_F(CodexFilesThroughInvoke, RefusedTimestampWritesNothing) {
  for (const char* stamp : {"", "../evil", "..\\evil", "C:evil", ".."}) {
    EXPECT_EQ(initialize(stamp), (json{{"err", "invalid backup timestamp"}})) << stamp;
    EXPECT_FALSE(fs::exists(codex)) << stamp;
  }
  EXPECT_EQ(names_in(home.path()), std::vector<std::string>{});
}

// Each case starts from a fresh .codex holding one config.toml, then checks the file afterwards
// and whether exactly one backup was made.
TEST_F(CodexFilesThroughInvoke, LocaleRepair) {
  struct Case {
    const char* name;
    std::string before, after;
    bool backup;
  };
  // A config that already says zh-CN is left byte for byte, CRLF included; a missing table or a
  // plain desktop value gets a [desktop] table after a blank line; an unparseable file is backed
  // up and replaced by the table alone.
  const Case cases[] = {
      {"already zh-CN", "# mine\r\n[desktop]\r\nlocaleOverride = \"zh-CN\"\r\n",
       "# mine\r\n[desktop]\r\nlocaleOverride = \"zh-CN\"\r\n", false},
      {"no desktop table", "model = \"o3\"\n", "model = \"o3\"\n\n[desktop]\nlocaleOverride = \"zh-CN\"\n", false},
      {"desktop as a plain value", "model = \"o3\"\ndesktop = true\n",
       "model = \"o3\"\n\n[desktop]\nlocaleOverride = \"zh-CN\"\n", false},
      {"does not parse", "model = \n", "[desktop]\nlocaleOverride = \"zh-CN\"\n", true},
  };
  for (const auto& c : cases) {
    fs::remove_all(codex);
    put(codex / "config.toml", c.before);
    const json answer = desktop();
    ASSERT_TRUE(answer.contains("ok")) << c.name << answer;
    // With restart false nothing is launched, so launched is null; the workspace path is the
    // expanded "~/Pelmo Workspace".
    EXPECT_EQ(answer["ok"], (json{{"configRoot", codex.string()},
                                  {"locale", "zh-CN"},
                                  {"workspaceRoot", (home.path() / "Pelmo Workspace").string()},
                                  {"desktopCacheSeeded", false},
                                  {"launched", nullptr}}))
        << c.name;
    EXPECT_EQ(read_file(codex / "config.toml"), c.after) << c.name;
    const auto names = names_in(codex);
    // When there is a backup it is names[1], since it sorts after config.toml.
    EXPECT_EQ(names.size(), c.backup ? 2u : 1u) << c.name;
    if (c.backup) {
      EXPECT_EQ(read_file(codex / names[1]), c.before) << c.name;
    }
  }
  // The command creates the workspace folder, not just reports it.
  EXPECT_TRUE(fs::is_directory(home.path() / "Pelmo Workspace"));
}

TEST_F(CodexFilesThroughInvoke, UnsupportedLocaleCreatesNoFolder) {
  for (const char* locale : {"zh-cn", "en-US", ""}) {
    EXPECT_EQ(desktop(false, locale), (json{{"err", "unsupported Codex locale"}})) << locale;
  }
  EXPECT_EQ(names_in(home.path()), std::vector<std::string>{});
}

// Scenarios are copied from a source tree under .codex, or built from templates, into
// .codex/skills.
class ScenariosThroughInvoke : public CodexFilesThroughInvoke {
 protected:
  fs::path source = home.path() / ".codex" / "pelmo-scenarios";
  fs::path skills = home.path() / ".codex" / "skills";

  // Templates default to none, so only the source tree can supply an id.
  json install(const std::vector<std::string>& ids, const json& templates = json::array()) {
    return invoke("install_selected_pelmo_scenarios", {{"sourceRoot", "~/.codex/pelmo-scenarios"},
                                                       {"targetRoot", "~/.codex/skills"},
                                                       {"scenarioIds", ids},
                                                       {"scenarios", templates}});
  }
};

// A non-ASCII title and a multi-line description, to see how each output file carries them.
const json writer_template = {{"id", "writer"}, {"title", "写作"}, {"description", "Writes.\nWell."}, {"version", "2"}};

// The source holds a file symlink and a directory symlink that point outside it; neither is
// copied.
TEST_F(ScenariosThroughInvoke, FromSourceAndFromTemplates) {
  put(source / "coder" / "manifest.json", "{\"managedBy\":\"pelmo\"}");
  put(source / "coder" / "docs" / "guide.md", "guide");
  put(home.path() / "private.txt", "private");
  fs::create_symlink(home.path() / "private.txt", source / "coder" / "docs" / "private-link");
  fs::create_directory_symlink(home.path(), source / "coder" / "home-link");

  // A repeated id is installed and echoed back each time it is listed.
  EXPECT_EQ(install({"coder", "writer", "writer"}, json::array({writer_template})),
            (json{{"ok", {{"installedIds", {"coder", "writer", "writer"}}}}}));
  // A copy from the source gains a ".pelmo-managed" marker beside its own files.
  EXPECT_EQ(names_in(skills / "coder"), (std::vector<std::string>{".pelmo-managed", "docs", "manifest.json"}));
  EXPECT_EQ(names_in(skills / "coder" / "docs"), std::vector<std::string>{"guide.md"});
  // From a template, the manifest is generated with sorted keys and the newline escaped, while
  // SKILL.md carries the description raw, both in the front matter and in the body.
  EXPECT_EQ(read_file(skills / "writer" / "manifest.json"),
            "{\"description\":\"Writes.\\nWell.\",\"id\":\"writer\",\"install\":{\"directoryName\":\"writer\","
            "\"target\":\"codex-skill\"},\"managedBy\":\"pelmo\",\"selectedByDefault\":true,\"title\":\"写作\","
            "\"version\":\"2\"}");
  EXPECT_EQ(read_file(skills / "writer" / "SKILL.md"),
            "---\nname: writer\ndescription: Writes.\nWell.\n---\n\n# 写作\n\nWrites.\nWell.\n");
  EXPECT_EQ(read_file(skills / "writer" / ".pelmo-managed"), "true\n");
}

// Without a ".pelmo-managed" marker the target is refused and kept as it is; with one, even an
// empty one, the whole folder is replaced, extra files included.
TEST_F(ScenariosThroughInvoke, UnmanagedTargetRefusedManagedReplaced) {
  put(skills / "writer" / "SKILL.md", "mine");
  EXPECT_EQ(install({"writer"}, json::array({writer_template})), (json{{"err", "scenario is not managed by Pelmo"}}));
  EXPECT_EQ(names_in(skills / "writer"), std::vector<std::string>{"SKILL.md"});
  EXPECT_EQ(read_file(skills / "writer" / "SKILL.md"), "mine");

  put(skills / "writer" / ".pelmo-managed", "");
  put(skills / "writer" / "extra" / "old.txt", "old");
  ASSERT_TRUE(install({"writer"}, json::array({writer_template})).contains("ok"));
  EXPECT_EQ(names_in(skills / "writer"), (std::vector<std::string>{".pelmo-managed", "SKILL.md", "manifest.json"}));
}

// ".." and "../victim" are refused as ids even when a template supplies one; an id with neither a
// source folder nor a template is an error; the skills folder is never created.
TEST_F(ScenariosThroughInvoke, DotDotAndMissingTemplates) {
  fs::create_directories(source);
  put(home.path() / ".codex" / "victim" / ".pelmo-managed", "true\n");
  EXPECT_EQ(install({".."}), (json{{"err", "invalid scenario id"}}));
  EXPECT_EQ(install({"../victim"}, json::array({{{"id", "../victim"}, {"title", "t"}, {"description", "d"},
                                                 {"version", "1"}}})),
            (json{{"err", "invalid scenario id"}}));
  EXPECT_EQ(install({"nope"}), (json{{"err", "scenario template not found: nope"}}));
  EXPECT_TRUE(fs::exists(home.path() / ".codex" / "victim" / ".pelmo-managed"));
  EXPECT_FALSE(fs::exists(skills));
}

// Two programs install one scenario at once: the second, from a template, starts while the
// first one's copy from the source tree is under way. It waits for the first to end, and then
// puts its version in place whole.
TEST_F(ScenariosThroughInvoke, TwoProgramsInstallingOneScenarioAtOnceEachPutAWholeVersionInPlace) {
  // Writes version 1 of "alpha" into the source tree and returns the file tree it should install
  // as.
  const auto from_source = pelmo::testkit::put_scenario_version(source, "alpha", 1, 20, 100);
  const json alpha_template = {{"id", "alpha"}, {"title", "Alpha"}, {"description", "From the template."},
                               {"version", "2"}};
  const pelmo::testkit::FileTree from_template = {
      {".pelmo-managed", "true\n"},
      {"SKILL.md", "---\nname: alpha\ndescription: From the template.\n---\n\n# Alpha\n\nFrom the template.\n"},
      {"manifest.json", "{\"description\":\"From the template.\",\"id\":\"alpha\",\"install\":{\"directoryName\":"
                        "\"alpha\",\"target\":\"codex-skill\"},\"managedBy\":\"pelmo\",\"selectedByDefault\":true,"
                        "\"title\":\"Alpha\",\"version\":\"2\"}"}};
  // Three rounds, so the interleaving is tried more than once.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    json first_answer;
    std::atomic<bool> first_done = false;
    // The first install has no templates, so it copies from the source; the main thread waits
    // until its staged copy is seen under skills, or until it has already ended.
    std::jthread first([&] {
      first_answer = install({"alpha"});
      first_done = true;
    });
    while (!first_done && !pelmo::testkit::staged_copy_under_way(skills, "alpha")) std::this_thread::yield();
    // The second install points at a missing source, so only the template can supply alpha.
    const json second_answer = invoke("install_selected_pelmo_scenarios", {{"sourceRoot", "~/.codex/no-source"},
                                                                           {"targetRoot", "~/.codex/skills"},
                                                                           {"scenarioIds", json::array({"alpha"})},
                                                                           {"scenarios", json::array({alpha_template})}});
    first.join();
    const json ok = {{"ok", {{"installedIds", json::array({"alpha"})}}}};
    EXPECT_EQ(first_answer, ok);
    EXPECT_EQ(second_answer, ok);
    const auto installed = pelmo::testkit::files_below(skills / "alpha");
    // The second run's version must be what remains, whole: it waited for the first to finish and
    // then replaced its result.
    EXPECT_TRUE(installed == from_template) << installed.size() << " files installed, "
                                            << (installed == from_source ? "the first version" : "neither version");
    // No staging folder or lock file is left beside alpha.
    EXPECT_EQ(names_in(skills), std::vector<std::string>{"alpha"}) << "nothing staged is left";
  }
}

// An install killed while its copy is under way leaves its staged folder and its lock behind; the
// next install of the scenario is not held up by either, clears both and puts its version in place.
TEST_F(ScenariosThroughInvoke, WhatAnInstallKilledMidCopyLeftGoesWithTheNextInstall) {
  pelmo::testkit::put_scenario_version(source, "alpha", 1, 20, 100);
  const json input = {{"sourceRoot", "~/.codex/pelmo-scenarios"},
                      {"targetRoot", "~/.codex/skills"},
                      {"scenarioIds", json::array({"alpha"})}};
  // BackgroundProcess takes no environment, so HOME is set for this test process and the child
  // inherits it.
  const pelmo::testkit::ScopedEnv home_for_the_run("HOME", home.path().string());
  bool killed = false;
  // Until the copy is caught under way (on a busy machine it may end first, and is tried again).
  for (int attempt = 0; attempt < 5 && !killed; ++attempt) {
    pelmo::testkit::BackgroundProcess run({PELMO_INVOKE_PATH, "install_selected_pelmo_scenarios",
                                           json{{"input", input}}.dump()});
    ASSERT_TRUE(run.started());
    int status = 0;
    bool ended = false;
    // waitpid with WNOHANG polls without blocking; if the child ended before a copy was seen, the
    // attempt is retried, otherwise it is killed mid-copy and reaped.
    while (!(ended = ::waitpid(run.pid(), &status, WNOHANG) == run.pid()) &&
           !pelmo::testkit::staged_copy_under_way(skills, "alpha")) {
      std::this_thread::yield();
    }
    if (ended) continue;
    ::kill(run.pid(), SIGKILL);
    ::waitpid(run.pid(), &status, 0);
    killed = true;
  }
  ASSERT_TRUE(killed) << "no copy was caught under way";
  const auto left = names_in(skills);
  // The kill leaves both the lock file and the staged copy in skills.
  EXPECT_NE(std::find(left.begin(), left.end(), ".alpha.pelmo-lock"), left.end());
  EXPECT_TRUE(pelmo::testkit::staged_copy_under_way(skills, "alpha"));

  const json alpha_template = {{"id", "alpha"}, {"title", "Alpha"}, {"description", "d"}, {"version", "2"}};
  // A template install with no source still succeeds despite what was left behind.
  EXPECT_EQ(invoke("install_selected_pelmo_scenarios", {{"sourceRoot", "~/.codex/no-source"},
                                                        {"targetRoot", "~/.codex/skills"},
                                                        {"scenarioIds", json::array({"alpha"})},
                                                        {"scenarios", json::array({alpha_template})}}),
            (json{{"ok", {{"installedIds", json::array({"alpha"})}}}}));
  // The leftovers are gone: only alpha remains, holding the template's three files.
  EXPECT_EQ(names_in(skills), std::vector<std::string>{"alpha"});
  EXPECT_EQ(names_in(skills / "alpha"), (std::vector<std::string>{".pelmo-managed", "SKILL.md", "manifest.json"}));
}

// The relaunch after the repair, against fake powershell and explorer.exe.
class DesktopRelaunch : public pelmo::codex_test::CodexMachine {
 protected:
  // Fakes for the package lookup and for the launch through explorer.exe.
  DesktopRelaunch() {
    fakes.install("powershell");
    fakes.install("explorer.exe");
  }
  pelmo::testkit::TempDir home;

  // restart true makes the command launch after the repair; the child's HOME is the temporary
  // directory.
  json prepare() {
    const json input = {{"configRoot", "~/.codex"}, {"locale", "zh-CN"}, {"workspaceRoot", "~/ws"}, {"restart", true}};
    const auto result = pelmo::testkit::run_child({PELMO_INVOKE_PATH, "prepare_pelmo_codex_desktop", json{{"input", input}}.dump()},
                                           {{"HOME", home.path().string()}});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    return json::parse(result.out);
  }
};

// With no config.toml, the repair writes the desktop table alone; launched carries the same record
// the launch command answers with.
TEST_F(DesktopRelaunch, RestartStartsCodexWithoutStoppingItFirst) {
  const std::string family = "OpenAI.Codex_2p2nqsd0c76g0";
  appx_package(family + "\r\n");
  const json answer = prepare();
  ASSERT_TRUE(answer.contains("ok")) << answer;
  EXPECT_EQ(answer["ok"]["launched"],
            (json{{"installed", true}, {"path", "shell:AppsFolder\\" + family + "!App"}, {"platform", "windows"}}));
  EXPECT_EQ(read_file(home.path() / ".codex" / "config.toml"), "[desktop]\nlocaleOverride = \"zh-CN\"\n");
  bool explorer = false;
  for (const auto& run : fakes.wait_for_runs(2)) {
    explorer = explorer || run.program == "explorer.exe";
    // No recorded run may carry a Stop-Process command, because a restart only starts the app.
    for (const auto& arg : run.args) EXPECT_EQ(arg.find("Stop-Process"), std::string::npos) << arg;
  }
  EXPECT_TRUE(explorer);
}

// With nothing installed, the answer is the launch error alone, yet the config repair and the
// workspace folder have already happened.
TEST_F(DesktopRelaunch, LaunchFailureComesAfterTheRepair) {
  const json answer = prepare();
  EXPECT_EQ(answer, (json{{"err", "Codex is not installed"}}));
  EXPECT_EQ(read_file(home.path() / ".codex" / "config.toml"), "[desktop]\nlocaleOverride = \"zh-CN\"\n");
  EXPECT_TRUE(fs::is_directory(home.path() / "ws"));
}

}  // namespace
