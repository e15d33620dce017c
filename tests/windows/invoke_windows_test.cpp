// The commands of the Windows build driven through pelmo-invoke.exe under Wine, as the page drives
// them: Windows paths and environment, config.toml with CRLF and file attributes, the prune, the
// locale repair, scenarios, the token store, detection and launch with fake programs, the runtime
// log and the system's error texts.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/process_runner.hpp"
#include "support/text.hpp"
#include "testkit/fake_programs.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using pelmo::testkit::read_file;
using pelmo::testkit::ScopedEnv;
using pelmo::testkit::TempDir;
using pelmo::text::path_text;

// The config and auth texts sent with every config command; edited files are then searched for
// pieces of them.
const std::string rec_toml =
    "model_provider = \"pelmo\"\n\n[model_providers.pelmo]\nname = \"Pelmo\"\n"
    "base_url = \"https://relay.pelmo.test/v1\"\nwire_api = \"responses\"\n";
const std::string rec_auth = "{\"OPENAI_API_KEY\":\"sk-test-1\"}";

// activation_query is the text that selects the fake PowerShell answer in the package test.
const std::string activation_query = "PackageFamilyName";
const std::string location_query = "InstallLocation";

// A path component spelled in UTF-8 (a plain char text would be read in the ANSI code page).
fs::path u8(const std::string& text) { return pelmo::text::path_from_utf8(text); }

// Parent folders are made first and the file is written in binary mode, so CRLF text is stored
// byte for byte.
void put(const fs::path& path, const std::string& contents) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << contents;
}

DWORD attributes_of(const fs::path& path) { return GetFileAttributesW(path.c_str()); }

// The system's own message for a Windows error code, as Windows formats it.
std::string system_message(DWORD code) {
  wchar_t buffer[512];
  // The message comes as UTF-16 into a fixed 512-unit buffer; FormatMessageW returns the number of
  // units written, or zero on failure.
  const DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
                                      buffer, 512, nullptr);
  // Windows messages end in a line break, which is trimmed so the text plus the " (os error N)"
  // suffix equals the error the tool reports.
  std::string message = pelmo::text::from_utf16_lossy(std::u16string_view(reinterpret_cast<const char16_t*>(buffer), length));
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' ')) message.pop_back();
  return message + " (os error " + std::to_string(code) + ")";
}

// Sets a variable to raw UTF-16, which may hold an unpaired surrogate; unset again at the end.
class RawEnv {
 public:
  // The wide call lets the value hold an unpaired surrogate, which the UTF-8 text taken by
  // ScopedEnv could not carry.
  RawEnv(const wchar_t* name, std::wstring value) : name_(name) { SetEnvironmentVariableW(name, value.c_str()); }
  RawEnv(const RawEnv&) = delete;
  RawEnv& operator=(const RawEnv&) = delete;
  // Passing null deletes the variable outright, so any value it had before is not restored.
  ~RawEnv() { SetEnvironmentVariableW(name_, nullptr); }

 private:
  const wchar_t* name_;
};

// Each test gets a fresh root with a fake profile, local app data and Program Files, with the tool
// copied into its own app folder beside fake PowerShell and explorer programs.
class WindowsInvoke : public ::testing::Test {
 protected:
  // HOME is unset so "~" falls back to USERPROFILE. The members are built in declaration order, so
  // root exists before the ScopedEnv members point the variables into it.
  WindowsInvoke()
      : profile_("USERPROFILE", path_text(profile())),
        home_("HOME", std::nullopt),
        local_("LOCALAPPDATA", path_text(local_app_data())),
        program_files_("PROGRAMFILES", path_text(program_files())),
        // Wine sets ProgramFiles of every 64-bit process it starts from ProgramW6432.
        program_w6432_("ProgramW6432", path_text(program_files())) {
    // PowerShell is found on PATH. Windows looks in the starting program's own folder before the
    // Windows folder, which holds Wine's own explorer.exe: so the tool runs beside a fake one.
    fs::create_directories(app_dir());
    fs::copy_file(pelmo::testkit::build_path(PELMO_WINDOWS_INVOKE_PATH), app_dir() / "pelmo-invoke.exe");
    fakes.install("powershell");
    fakes.install_at(app_dir() / "explorer.exe");
  }

  fs::path app_dir() const { return root.path() / "app"; }

  fs::path profile() const { return root.path() / "Users" / "Pelmo"; }
  fs::path local_app_data() const { return profile() / "AppData" / "Local"; }
  fs::path program_files() const { return root.path() / "Program Files"; }
  // The log path the tool must use under LOCALAPPDATA; the rotation test derives the name of the
  // previous generation from it.
  fs::path log_file() const { return local_app_data() / "example.pelmo.launcher" / "logs" / "assistant.log"; }

  struct Answer {
    json reply;       // {"ok":…} or {"err":…}
    std::string err;  // the tool's standard error
  };

  // Runs the tool once, with the command and the JSON text of args as two arguments; every reply,
  // an err reply included, must exit 0 and be one JSON line ending in a bare line feed.
  Answer call(const std::string& command, const json& args = json::object()) {
    auto run = pelmo::platform::run_captured({app_dir() / "pelmo-invoke.exe", {command, args.dump()}});
    EXPECT_TRUE(run.has_value()) << (run ? "" : run.error());
    // When the run itself failed, the expectation records it and an empty Answer with a null reply
    // is returned.
    if (!run) return {};
    EXPECT_EQ(run->exit_code, 0u) << command << ": " << run->stderr_bytes;
    EXPECT_TRUE(run->stdout_bytes.ends_with("}\n") && run->stdout_bytes.find('\r') == std::string::npos)
        << "not one line with a bare line feed: " << run->stdout_bytes;
    return {json::parse(run->stdout_bytes), run->stderr_bytes};
  }
  // ok and err wrap the input under an "input" key and return the matching branch of the reply, or
  // null or empty text after the expectation has recorded a failure.
  json ok(const std::string& command, const json& input) {
    const auto answer = call(command, {{"input", input}});
    EXPECT_TRUE(answer.reply.contains("ok")) << command << ": " << answer.reply.dump();
    return answer.reply.value("ok", json());
  }
  std::string err(const std::string& command, const json& input) {
    const auto answer = call(command, {{"input", input}});
    EXPECT_TRUE(answer.reply.contains("err")) << command << ": " << answer.reply.dump();
    return answer.reply.value("err", "");
  }
  // Builds the input shared by the config commands; the timestamp becomes the suffix of any
  // backup's file name, so tests that make no backup pass a placeholder text.
  static json config_input(const std::string& root, const std::string& timestamp) {
    return {{"configRoot", root}, {"timestamp", timestamp}, {"configToml", rec_toml}, {"authJson", rec_auth}};
  }
  // PowerShell knows no Codex package: both queries print nothing.
  void no_appx_package() { fakes.answer("powershell", {.stdout_bytes = ""}); }

  // Declared first: the folders below live in it.
  TempDir root;
  pelmo::testkit::FakePrograms fakes;

 private:
  ScopedEnv profile_;
  ScopedEnv home_;
  ScopedEnv local_;
  ScopedEnv program_files_;
  ScopedEnv program_w6432_;
};

TEST_F(WindowsInvoke, UserPathsFollowTheWindowsJoinRule) {
  const std::string p = path_text(profile());
  const std::string drive = p.substr(0, 2);  // "C:"
  struct Case {
    std::string raw;
    std::string expected;
  };
  // A rest is joined with a backslash, any slash inside it stays as written, a rest with a drive
  // replaces the directory, and one starting with a separator keeps only the drive.
  const std::vector<Case> cases = {
      {"~/.codex", p + "\\.codex"},  // HOME unset: USERPROFILE
      {"  %USERPROFILE%\\.codex\t", p + "\\.codex"},
      {"%USERPROFILE%/.codex/skills", p + "\\.codex/skills"},  // "/" stays as written
      {"%USERPROFILE%\\", p + "\\"},
      {"~/", p + "\\"},
      {"~/D:\\work\\codex", "D:\\work\\codex"},  // a rest with a drive replaces the directory
      {"~/\\work", drive + "\\work"},           // a leading separator keeps only the drive
      {"%USERPROFILE%//work", drive + "/work"},
      {"D:/mixed\\seps/.codex", "D:/mixed\\seps/.codex"},  // literal
      {"~\\.codex", "~\\.codex"},
      {"%userprofile%\\.codex", "%userprofile%\\.codex"},
      {"%USERPROFILE%", "%USERPROFILE%"},
      {"\\\\server\\share\\codex", "\\\\server\\share\\codex"},
  };
  for (const auto& c : cases) {
    // matches is false in every case, because nothing has written a config into any of these
    // folders; only the resolved configRoot differs.
    const json input = config_input(c.raw, "20260101T000000Z");
    EXPECT_EQ(ok("check_pelmo_codex_config", input), json({{"configRoot", c.expected}, {"matches", false}})) << c.raw;
  }
}

TEST_F(WindowsInvoke, HomeAndProfileFallBackAsWindowsHasThem) {
  const json home_input = config_input("~/.codex", "x");
  const json profile_input = config_input("%USERPROFILE%/.codex", "x");
  {
    // A HOME with a trailing backslash wins over USERPROFILE and joins without doubling the
    // separator.
    ScopedEnv home("HOME", "D:\\home\\");
    EXPECT_EQ(ok("check_pelmo_codex_config", home_input)["configRoot"], "D:\\home\\.codex");
    // Unsetting USERPROFILE breaks only the %USERPROFILE% form, because HOME is still set within
    // this block.
    ScopedEnv no_profile("USERPROFILE", std::nullopt);
    EXPECT_EQ(err("check_pelmo_codex_config", profile_input), "user profile directory is not available");
  }
  {
    // HOME holding an unpaired surrogate is not valid Unicode: USERPROFILE takes its place.
    RawEnv home(L"HOME", std::wstring(L"C:\\bad") + wchar_t(0xD800));
    EXPECT_EQ(ok("check_pelmo_codex_config", home_input)["configRoot"], path_text(profile() / ".codex"));
  }
  {
    // An invalid USERPROFILE fails both forms here, since HOME is unset by the fixture and "~" has
    // nothing left to fall back to.
    RawEnv profile(L"USERPROFILE", std::wstring(L"C:\\bad") + wchar_t(0xDC00));
    EXPECT_EQ(err("check_pelmo_codex_config", home_input), "home directory is not available");
    EXPECT_EQ(err("check_pelmo_codex_config", profile_input), "user profile directory is not available");
  }
  // An empty HOME is used as it is, so the rest stays relative: "~/.codex" gives ".codex".
  ScopedEnv empty_home("HOME", "");  // set but empty: used as it is
  EXPECT_EQ(ok("check_pelmo_codex_config", home_input)["configRoot"], ".codex");
}

TEST_F(WindowsInvoke, ConfigWithCrlfKeepsItsLinesAndComments) {
  const fs::path codex = profile() / ".codex";
  // CRLF line ends, a comment after a value and a profile table must all survive; only the
  // provider value is changed in place.
  const std::string original =
      "# my settings\r\nmodel_provider = \"other\" # old one\r\n\r\n[profiles.work]\r\nmodel = \"o3\"\r\n";
  put(codex / "config.toml", original);
  put(codex / "auth.json", "{\"OPENAI_API_KEY\":\"old\",\"keep\":1}");

  // A Windows path with its drive and both separators.
  const std::string mixed = path_text(profile()) + "/.codex";
  // The reply echoes configRoot as given, mixed separators included, and reports a backup because
  // config.toml already existed.
  EXPECT_EQ(ok("initialize_pelmo_codex_config", config_input(mixed, "20260101T000000Z")),
            json({{"configRoot", mixed}, {"backupCreated", true}}));

  const std::string edited = read_file(codex / "config.toml");
  EXPECT_TRUE(edited.starts_with("# my settings\r\nmodel_provider = \"pelmo\" # old one\r\n\r\n[profiles.work]\r\n"
                                 "model = \"o3\"\r\n"))
      << edited;
  EXPECT_NE(edited.find("base_url = \"https://relay.pelmo.test/v1\""), std::string::npos) << edited;
  EXPECT_EQ(read_file(codex / "config.toml.pelmo-backup-20260101T000000Z"), original);
  // auth.json is rewritten pretty-printed with LF line ends, the key replaced and the user's other
  // key kept, while config.toml keeps its CRLF.
  EXPECT_EQ(read_file(codex / "auth.json"), "{\n  \"OPENAI_API_KEY\": \"sk-test-1\",\n  \"keep\": 1\n}");
  // A check right after initialising reports a match, so both commands agree on what the expected
  // config is.
  EXPECT_TRUE(ok("check_pelmo_codex_config", config_input(mixed, "x"))["matches"]);
}

TEST_F(WindowsInvoke, BackupsKeepReadOnlyAndHiddenAttributes) {
  // (Wine lets root write a read-only file, so the refused write of Windows is not seen here.)
  for (const DWORD attribute : {DWORD{FILE_ATTRIBUTE_HIDDEN}, DWORD{FILE_ATTRIBUTE_READONLY}}) {
    // Each attribute is tried alone in its own folder, reached through "~/", and must end up on
    // both the backup and the edited file.
    const std::string name = attribute == FILE_ATTRIBUTE_HIDDEN ? "hidden" : "readonly";
    const fs::path codex = profile() / name;
    put(codex / "config.toml", "[" + name + "]\n");
    ASSERT_TRUE(SetFileAttributesW((codex / "config.toml").c_str(), attribute));
    EXPECT_EQ(ok("initialize_pelmo_codex_config", config_input("~/" + name, "20260102T000000Z"))["backupCreated"], true);

    const fs::path backup = codex / "config.toml.pelmo-backup-20260102T000000Z";
    EXPECT_EQ(read_file(backup), "[" + name + "]\n");
    // The mask covers both attributes, so the backup must carry exactly the one that was set and
    // not the other.
    EXPECT_EQ(attributes_of(backup) & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_READONLY), attribute) << name;
    // The file is replaced in place: a hidden one stays hidden.
    EXPECT_EQ(attributes_of(codex / "config.toml") & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_READONLY), attribute) << name;
    const std::string edited = read_file(codex / "config.toml");
    EXPECT_NE(edited.find("[" + name + "]\n"), std::string::npos) << edited;
    EXPECT_NE(edited.find("[model_providers.pelmo]"), std::string::npos) << edited;
  }
}

// Four existing backups plus the one made now give five; only the three with the greatest
// timestamps are kept, so the two oldest are deleted.
TEST_F(WindowsInvoke, PruneKeepsTheThreeGreatestBackups) {
  const fs::path codex = profile() / ".codex";
  put(codex / "config.toml", "a = 1\n");
  for (const char* stamp : {"20250101T000000Z", "20250102T000000Z", "20250103T000000Z", "20250104T000000Z"}) {
    put(codex / (std::string("config.toml.pelmo-backup-") + stamp), stamp);
  }
  // A folder whose name carries the backup prefix is neither counted nor removed.
  put(codex / "config.toml.pelmo-backup-sub" / "inner", "a folder is not a backup");
  // A backup of a read-only config.toml is read-only too; it is pruned all the same.
  ASSERT_TRUE(SetFileAttributesW((codex / "config.toml.pelmo-backup-20250102T000000Z").c_str(), FILE_ATTRIBUTE_READONLY));
  ok("initialize_pelmo_codex_config", config_input("%USERPROFILE%\\.codex", "20250105T000000Z"));

  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(codex)) names.push_back(path_text(entry.path().filename()));
  // directory_iterator gives no fixed order, so the names are sorted before the compare.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"auth.json", "config.toml",
                                             "config.toml.pelmo-backup-20250103T000000Z",
                                             "config.toml.pelmo-backup-20250104T000000Z",
                                             "config.toml.pelmo-backup-20250105T000000Z", "config.toml.pelmo-backup-sub"}));
}

TEST_F(WindowsInvoke, LocaleRepairOnWindowsFolders) {
  const fs::path codex = profile() / ".codex";
  // The locale is trimmed and the "~/" workspace path is resolved and created; launched is null
  // because this command starts nothing.
  const json input = {{"configRoot", "%USERPROFILE%\\.codex"}, {"locale", " zh-CN "},
                      {"workspaceRoot", "~/Pelmo Workspace"}};
  put(codex / "config.toml", "# kept\r\n[desktop]\r\ntheme = \"dark\"\r\n");
  EXPECT_EQ(ok("prepare_pelmo_codex_desktop", input),
            json({{"configRoot", path_text(codex)}, {"locale", "zh-CN"},
                  {"workspaceRoot", path_text(profile() / "Pelmo Workspace")}, {"desktopCacheSeeded", false},
                  {"launched", nullptr}}));
  EXPECT_TRUE(fs::is_directory(profile() / "Pelmo Workspace"));
  const std::string repaired = read_file(codex / "config.toml");
  EXPECT_TRUE(repaired.starts_with("# kept\r\n[desktop]\r\ntheme = \"dark\"\r\n")) << repaired;
  EXPECT_NE(repaired.find("localeOverride = \"zh-CN\""), std::string::npos) << repaired;

  // A config.toml that does not parse is copied to the repair name first.
  put(codex / "config.toml", "not = [valid\r\n");
  // The repair name ends in a suffix the test does not know in advance, so the folder is scanned
  // for its prefix and exactly one match is expected.
  ok("prepare_pelmo_codex_desktop", input);
  std::vector<fs::path> repairs;
  for (const auto& entry : fs::directory_iterator(codex)) {
    if (path_text(entry.path().filename()).starts_with("config.toml.pelmo-backup-desktop-repair-")) repairs.push_back(entry.path());
  }
  ASSERT_EQ(repairs.size(), 1u);
  EXPECT_EQ(read_file(repairs[0]), "not = [valid\r\n");
  EXPECT_NE(read_file(codex / "config.toml").find("localeOverride = \"zh-CN\""), std::string::npos);
}

TEST_F(WindowsInvoke, ScenariosInstallIntoAWindowsFolder) {
  // The writer source carries a manifest and a nested hidden file with a non-ASCII name; coder has
  // no source folder and is generated from its template in scenarios.
  const fs::path source = profile() / ".codex" / "pelmo-scenarios" / "writer";
  put(source / "manifest.json", "{\"managedBy\":\"pelmo\"}");
  put(source / "refs" / u8("\u6587\u4EF6.md"), "nested");
  ASSERT_TRUE(SetFileAttributesW((source / "refs" / u8("\u6587\u4EF6.md")).c_str(), FILE_ATTRIBUTE_HIDDEN));
  const fs::path skills = profile() / ".codex" / "skills";
  const json templ = {{"id", "coder"}, {"title", "\u7F16\u7A0B"}, {"description", "line one\nline two"}, {"version", "1.0.0"}};
  const json input = {{"sourceRoot", "~/.codex/pelmo-scenarios"}, {"targetRoot", "%USERPROFILE%\\.codex\\skills"},
                      {"scenarioIds", {"writer", "coder"}}, {"scenarios", {templ}}};
  // installedIds keeps the order in which the ids were requested.
  EXPECT_EQ(ok("install_selected_pelmo_scenarios", input), json({{"installedIds", {"writer", "coder"}}}));
  // The copy keeps a read-only file read-only; installing again replaces the folder all the same.
  put(source / "readonly.md", "fixed");
  ASSERT_TRUE(SetFileAttributesW((source / "readonly.md").c_str(), FILE_ATTRIBUTE_READONLY));
  // Two passes over an existing install make the second one replace a copy that already holds the
  // read-only file.
  for (int run = 0; run < 2; ++run) {
    EXPECT_EQ(ok("install_selected_pelmo_scenarios", input), json({{"installedIds", {"writer", "coder"}}})) << run;
  }
  EXPECT_TRUE(attributes_of(skills / "writer" / "readonly.md") & FILE_ATTRIBUTE_READONLY);

  EXPECT_EQ(read_file(skills / "writer" / "refs" / u8("\u6587\u4EF6.md")), "nested");
  EXPECT_TRUE(attributes_of(skills / "writer" / "refs" / u8("\u6587\u4EF6.md")) & FILE_ATTRIBUTE_HIDDEN);
  EXPECT_EQ(read_file(skills / "writer" / ".pelmo-managed"), "true\n");
  // The generated manifest lists its keys in sorted order with the newline escaped, and SKILL.md
  // repeats the description in both its front matter and its body.
  EXPECT_EQ(read_file(skills / "coder" / "manifest.json"),
            "{\"description\":\"line one\\nline two\",\"id\":\"coder\",\"install\":{\"directoryName\":\"coder\","
            "\"target\":\"codex-skill\"},\"managedBy\":\"pelmo\",\"selectedByDefault\":true,\"title\":\"\u7F16\u7A0B\","
            "\"version\":\"1.0.0\"}");
  EXPECT_EQ(read_file(skills / "coder" / "SKILL.md"),
            "---\nname: coder\ndescription: line one\nline two\n---\n\n# \u7F16\u7A0B\n\nline one\nline two\n");

  // A folder of the user's is never replaced; a source without its manifest fails with the
  // system's text for a missing file.
  put(skills / "mine" / "SKILL.md", "user's own");
  EXPECT_EQ(err("install_selected_pelmo_scenarios",
                {{"sourceRoot", "~/none"}, {"targetRoot", "~/.codex/skills"}, {"scenarioIds", {"mine"}},
                 {"scenarios", {{{"id", "mine"}, {"title", "t"}, {"description", "d"}, {"version", "1"}}}}}),
            "scenario is not managed by Pelmo");
  EXPECT_EQ(read_file(skills / "mine" / "SKILL.md"), "user's own");
  // An empty source folder has no manifest, so the failure is the system's file-not-found message
  // with its code.
  fs::create_directories(source.parent_path() / "empty");
  EXPECT_EQ(err("install_selected_pelmo_scenarios",
                {{"sourceRoot", "~/.codex/pelmo-scenarios"}, {"targetRoot", "~/.codex/skills"}, {"scenarioIds", {"empty"}}}),
            system_message(ERROR_FILE_NOT_FOUND));
}

TEST_F(WindowsInvoke, OsErrorsAreTheSystemsTexts) {
  // A configuration folder below a plain file cannot be created: the plain file is in the way.
  const fs::path plain = root.path() / "plain.txt";
  put(plain, "x");
  // A path below a regular file, which no folder-creating call can make.
  const fs::path below = plain / "codex";
  // The expected text comes from a real failing CreateDirectoryW on the plain file, so the test
  // does not fix which code this system reports.
  ASSERT_FALSE(CreateDirectoryW(plain.c_str(), nullptr));
  const DWORD expected = GetLastError();
  EXPECT_EQ(err("initialize_pelmo_codex_config", config_input(path_text(below), "x")), system_message(expected));
  // The workspace folder is made by a different command, yet it must fail with the same message.
  EXPECT_EQ(err("prepare_pelmo_codex_desktop",
                {{"configRoot", "~/.codex"}, {"locale", "zh-CN"}, {"workspaceRoot", path_text(below)}}),
            system_message(expected));
}

TEST_F(WindowsInvoke, TokenStoreRoundTrip) {
  // A random account name keeps separate runs from reading each other's tokens in the shared
  // credential store.
  std::random_device random;
  const std::string account = "invoke-" + std::to_string(random()) + "@example.com";
  const auto answer = [&](const std::string& command, const json& args) { return call(command, args).reply; };
  // Account and token are trimmed before saving, so loading with the bare account returns the
  // trimmed token.
  EXPECT_EQ(answer("save_assistant_token", {{"account", " " + account + " "}, {"token", " tok-\u4EE4\u724C "}}),
            json({{"ok", nullptr}}));
  EXPECT_EQ(answer("load_assistant_session", {{"account", account}}), json({{"ok", "tok-\u4EE4\u724C"}}));
  // A token of only spaces trims to empty and is refused.
  EXPECT_EQ(answer("save_assistant_token", {{"account", account}, {"token", "   "}}),
            json({{"err", "account and token are required"}}));
  EXPECT_EQ(answer("clear_assistant_session", {{"account", account}}), json({{"ok", nullptr}}));
  EXPECT_EQ(answer("load_assistant_session", {{"account", account}}), json({{"ok", nullptr}}));
  // Clearing an account that holds no token still answers ok with null, so a clear can be
  // repeated.
  EXPECT_EQ(answer("clear_assistant_session", {{"account", account}}), json({{"ok", nullptr}}));
}

TEST_F(WindowsInvoke, DetectionFindsCodexOnWindowsPaths) {
  // The fake PowerShell prints nothing, so detection has to fall back to looking for the
  // executable in the known folders.
  no_appx_package();
  struct Case {
    std::vector<fs::path> present;
    std::optional<fs::path> found;  // as the candidate spells it
  };
  const fs::path local_codex = local_app_data() / "Programs" / "Codex" / "Codex.exe";
  const fs::path desktop = program_files() / "Codex Desktop" / "Codex.exe";
  // The per-user location wins over Program Files, and the first Program Files folder wins over
  // the other. A differently cased file is found but reported in the candidate's spelling. A
  // folder bearing the executable's name is not counted.
  const std::vector<Case> cases = {
      {{}, std::nullopt},
      {{desktop}, desktop},
      {{desktop, local_codex}, local_codex},
      {{program_files() / "Codex" / "CODEX.EXE", desktop}, program_files() / "Codex" / "Codex.exe"},
      {{local_app_data() / "Programs" / "Codex" / "Codex.exe" / "inner"}, std::nullopt},  // a folder named Codex.exe
  };
  for (const auto& c : cases) {
    std::error_code ec;
    // Both search roots are cleared between cases; ec absorbs the error when they do not exist
    // yet.
    fs::remove_all(local_app_data() / "Programs", ec);
    fs::remove_all(program_files(), ec);
    for (const auto& path : c.present) put(path, "MZ");
    const json expected = c.found ? json({{"installed", true}, {"path", path_text(*c.found)}, {"platform", "windows"}})
                                  : json({{"installed", false}, {"path", nullptr}, {"platform", "windows"}});
    EXPECT_EQ(call("detect_codex_installation").reply, json({{"ok", expected}}))
        << (c.found ? path_text(*c.found) : "nothing");
  }
}

TEST_F(WindowsInvoke, DetectionAndLaunchOfThePackage) {
  // The fake answers only a command containing the activation query. The spaces and CRLF around
  // its output are trimmed, and the name is wrapped into a shell:AppsFolder path ending in "!App".
  fakes.answer("powershell", {.when = activation_query, .stdout_bytes = "  OpenAI.Codex_2p2nqsd0c76g0 \r\n"});
  EXPECT_EQ(call("detect_codex_installation").reply,
            json({{"ok", {{"installed", true}, {"path", "shell:AppsFolder\\OpenAI.Codex_2p2nqsd0c76g0!App"},
                          {"platform", "windows"}}}}));
  // Runs are counted across detection and launch together; the third one recorded must be
  // explorer, given the shell path as its only argument.
  call("launch_codex");
  const auto runs = fakes.wait_for_runs(3);
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs[2].program, "explorer");
  EXPECT_EQ(runs[2].args, (std::vector<std::string>{"shell:AppsFolder\\OpenAI.Codex_2p2nqsd0c76g0!App"}));
}

TEST_F(WindowsInvoke, LaunchCodexDesktopStartsTheExecutableWithTheWorkspace) {
  // The fake sits at the per-user location, so detection finds it once PowerShell reports no
  // package.
  no_appx_package();
  const fs::path codex = local_app_data() / "Programs" / "Codex" / "Codex.exe";
  fakes.install_at(codex);
  // The workspace uses %USERPROFILE% and non-ASCII characters; the program receives it resolved,
  // as a single argument.
  const json without_token = {{"workspaceRoot", "%USERPROFILE%\\Pelmo \u5DE5\u4F5C"}, {"restart", false}};
  const json no_proxy = {{"enabled", false}, {"allowedHosts", json::array()}, {"blockedHosts", json::array()},
                         {"bytesProxied", 0}};
  const json launched = {{"installed", true}, {"path", path_text(codex)}, {"platform", "windows"}};

  // Without a token no proxy is requested, so the status carries the not_requested reason with
  // disabled state, empty host lists and zero bytes.
  json status = no_proxy;
  status["closedReason"] = "not_requested";
  EXPECT_EQ(call("launch_codex_desktop", {{"input", without_token}}).reply,
            json({{"ok", {{"launched", launched}, {"configProxy", status}}}}));

  // This build has no config proxy: with a token, Codex starts without it and the status says why.
  json with_token = without_token;
  with_token["accessToken"] = "session-token";
  const auto answer = call("launch_codex_desktop", {{"input", with_token}});
  // The token case differs only in the closed reason and the line written to standard error; the
  // launch itself still succeeds.
  status["closedReason"] = "the config proxy is not part of this build";
  EXPECT_EQ(answer.reply, json({{"ok", {{"launched", launched}, {"configProxy", status}}}}));
  EXPECT_NE(answer.err.find("[pelmo] codex config proxy failed (the config proxy is not part of this build); "
                            "launching Codex without proxy\n"),
            std::string::npos)
      << answer.err;

  std::vector<pelmo::testkit::FakeRun> codex_runs;
  // Runs of both launches are awaited and filtered down to the executable itself, leaving the
  // PowerShell queries out.
  for (const auto& run : fakes.wait_for_runs(8)) {
    if (run.program == "Codex") codex_runs.push_back(run);
  }
  ASSERT_EQ(codex_runs.size(), 2u);
  for (const auto& run : codex_runs) {
    EXPECT_EQ(run.args, (std::vector<std::string>{path_text(profile() / u8("Pelmo \u5DE5\u4F5C"))}));
  }
  const std::string log = read_file(log_file());
  // The log records that a token was present, the workspace text as given and the log's own path,
  // while the token value must appear nowhere in it.
  EXPECT_NE(log.find("launch_codex_desktop: begin access_token_present=true, relay_base_url=<default>, "
                     "workspace_root=%USERPROFILE%\\Pelmo \u5DE5\u4F5C, restart=false, log_path=" +
                     path_text(log_file()) + "\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("session-token"), std::string::npos);
}

TEST_F(WindowsInvoke, UnusableToolArgumentsExitWithTwo) {
  // No arguments at all, or a command with JSON that does not parse, exit with 2 and print
  // nothing, unlike command errors, which exit 0 with an err reply.
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"launch_codex", "{"}}) {
    auto run = pelmo::platform::run_captured({app_dir() / "pelmo-invoke.exe", args});
    ASSERT_TRUE(run.has_value()) << run.error();
    EXPECT_EQ(run->exit_code, 2u);
    EXPECT_EQ(run->stdout_bytes, "");
  }
}

TEST_F(WindowsInvoke, LeftOutCommandsAreNotInTheTable) {
  // The download commands are absent from this build's table, so each gets the generic not-found
  // error however valid its input.
  for (const char* command : {"download_and_install_codex", "download_and_open_installer", "open_downloaded_installer"}) {
    EXPECT_EQ(call(command, {{"input", {{"url", "https://example.com/a.exe"}, {"fileName", "a.exe"}}}}).reply,
              json({{"err", std::string("Command ") + command + " not found"}}));
  }
}

TEST_F(WindowsInvoke, RuntimeLogFolderAndRotation) {
  no_appx_package();
  call("detect_codex_installation");
  // Entries start with a bracketed prefix and end in a bare line feed.
  const std::string first = read_file(log_file());
  EXPECT_TRUE(first.starts_with("[")) << first;
  EXPECT_NE(first.find("] detect_codex_installation: checking Windows AppX package\n"), std::string::npos);
  EXPECT_EQ(first.find('\r'), std::string::npos);

  // The size is tested before each entry: at exactly 1 MiB the command's first entry still joins
  // the old file, and its second entry starts a new one.
  const std::string first_entry = "] detect_codex_installation: checking Windows AppX package\n";
  // replace_extension turns "assistant.log" into "assistant.log.1", the name of the previous
  // generation.
  const fs::path previous = fs::path(log_file()).replace_extension("log.1");
  // At 1048576 bytes the file is not yet over the limit, so the first entry is appended and the
  // file rotates before the second. At 1048577 it rotates before the first entry, so .log.1 holds
  // only the filler. Either way it replaces the older generation.
  for (const std::size_t size : {std::size_t{1048576}, std::size_t{1048577}}) {
    put(previous, "older generation");
    put(log_file(), std::string(size, 'x'));
    call("detect_codex_installation");
    const std::string rotated = read_file(previous);
    const std::string current = read_file(log_file());
    ASSERT_TRUE(rotated.starts_with(std::string(size, 'x'))) << size;
    if (size == 1048576) {
      EXPECT_TRUE(rotated.substr(size).starts_with("[")) << size;
      EXPECT_TRUE(rotated.ends_with(first_entry)) << size;
      EXPECT_EQ(current.find(first_entry), std::string::npos);
    } else {
      EXPECT_EQ(rotated.size(), size);
      EXPECT_NE(current.find(first_entry), std::string::npos);
    }
    EXPECT_TRUE(current.starts_with("[")) << size;
  }

  // Without LOCALAPPDATA the log goes to the temporary folder.
  ScopedEnv no_local("LOCALAPPDATA", std::nullopt);
  const fs::path temp = root.path() / "Temp";
  fs::create_directories(temp);
  // TMP and TEMP both point at the new folder, since the system's lookup of the temporary folder
  // may read either one.
  ScopedEnv tmp("TMP", path_text(temp));
  ScopedEnv temp_var("TEMP", path_text(temp));
  // The log is found in the same relative folder under the temporary folder, and it records the
  // empty detection result.
  call("detect_codex_installation");
  EXPECT_NE(read_file(temp / "example.pelmo.launcher" / "logs" / "assistant.log")
                .find("detect_codex_installation: installed=false, path=<none>\n"),
            std::string::npos);
}

}  // namespace
