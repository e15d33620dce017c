#include "commands/codex_config.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "commands/codex_files.hpp"
#include "testkit/fake_programs.hpp"
#include "testkit/small_disk.hpp"

namespace pelmo::commands {
namespace {

namespace fs = std::filesystem;
using testkit::read_file;
using testkit::TempDir;

// The recommended config used throughout. apply writes it with a blank line before each table, as
// the next test shows.
const std::string rec_toml =
    "model_provider = \"pelmo\"\n[model_providers.pelmo]\nname = \"Pelmo\"\nbase_url = \"https://relay.test/v1\"\n"
    "wire_api = \"responses\"\n";
// Recommended auth with an API key and an auth_mode, so both are compared by check_codex_config.
const std::string rec_auth = R"({"OPENAI_API_KEY": "sk-new", "auth_mode": "apikey"})";

// Parent folders are made first so nested paths work. An ASSERT inside this void helper only
// leaves the helper; the calling test keeps running.
void put(const fs::path& path, const std::string& contents) {
  fs::create_directories(path.parent_path());
  ASSERT_TRUE(write_file(path, contents).has_value()) << path;
}

// Only top-level names, sorted, so comparisons do not depend on directory iteration order;
// directories and links are listed too.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(CodexConfigReaders, TrimAndRefuseWhatIsNotAString) {
  struct Case {
    std::string toml;
    std::optional<std::string> base_url;
  };
  // Base URL rules seen here: blanks around the value are trimmed first, then trailing slashes are
  // dropped, so a blank before a slash survives. " /// " leaves nothing and gives none.
  // Non-strings, another provider, or TOML that does not parse also give none, while the
  // inline-table spelling is read.
  const Case cases[] = {
      {"[model_providers.pelmo]\nbase_url = \"  https://a/v1///  \"\n", "https://a/v1"},
      {"[model_providers.pelmo]\nbase_url = \"https://a/v1 /\"\n", "https://a/v1 "},
      {"[model_providers.pelmo]\nbase_url = \" /// \"\n", std::nullopt},
      {"[model_providers.pelmo]\nbase_url = \"   \"\n", std::nullopt},
      {"[model_providers.pelmo]\nbase_url = 5\n", std::nullopt},
      {"model_providers = { pelmo = { base_url = \"x\" } }\n", "x"},
      {"[model_providers.other]\nbase_url = \"x\"\n", std::nullopt},
      {"[model_providers.pelmo\nbase_url = \"x\"\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(read_provider_base_url(c.toml), c.base_url) << c.toml;

  // The locale is read only as localeOverride inside a desktop table, trimmed; a top-level key or
  // a desktop string does not count.
  EXPECT_EQ(read_locale_override("[desktop]\nlocaleOverride = \" zh-CN \"\n"), "zh-CN");
  EXPECT_EQ(read_locale_override("desktop = \"zh-CN\"\n"), std::nullopt);
  EXPECT_EQ(read_locale_override("localeOverride = \"zh-CN\"\n"), std::nullopt);

  // The JSON root must be an object holding a string, and trailing text after the document rejects
  // the whole of it. An empty auth_mode reads as none.
  EXPECT_EQ(read_openai_api_key(R"({"OPENAI_API_KEY": "  sk-1 "})"), "sk-1");
  EXPECT_EQ(read_openai_api_key(R"({"OPENAI_API_KEY": 1})"), std::nullopt);
  EXPECT_EQ(read_openai_api_key(R"(["OPENAI_API_KEY"])"), std::nullopt);
  EXPECT_EQ(read_openai_api_key(R"({"OPENAI_API_KEY": "sk"} x)"), std::nullopt);
  EXPECT_EQ(read_auth_mode(R"({"auth_mode": "apikey"})"), "apikey");
  EXPECT_EQ(read_auth_mode(R"({"auth_mode": ""})"), std::nullopt);
}

// Only the base URL, the API key (trimmed but case sensitive), auth_mode when the recommended auth
// has one, and the locale when the recommended config has one are compared. Other keys such as
// name may differ. A missing file, non-UTF-8 text or recommended text that does not parse gives
// false.
TEST(CodexConfigCheck, ComparesOnlyTheOwnedValues) {
  struct Case {
    const char* name;
    std::optional<std::string> config, auth;  // none: the file is missing
    std::string rec_config, rec_auth;
    bool matches;
  };
  const std::string rec_with_locale = rec_toml + "[desktop]\nlocaleOverride = \"zh-CN\"\n";
  const Case cases[] = {
      {"same values", rec_toml, R"({"OPENAI_API_KEY":"sk-new","auth_mode":"apikey"})", rec_toml, rec_auth, true},
      {"blanks and trailing slashes in the base URL",
       "[model_providers.pelmo]\nbase_url = \" https://relay.test/v1/// \"\nname = \"other\"\n",
       R"({"OPENAI_API_KEY":"  sk-new ","auth_mode":"apikey"})", rec_toml, rec_auth, true},
      {"key in other letter case", rec_toml, R"({"OPENAI_API_KEY":"SK-NEW","auth_mode":"apikey"})", rec_toml, rec_auth,
       false},
      {"other base URL", "[model_providers.pelmo]\nbase_url = \"https://relay.test/v2\"\n",
       R"({"OPENAI_API_KEY":"sk-new","auth_mode":"apikey"})", rec_toml, rec_auth, false},
      {"auth_mode recommended but missing", rec_toml, R"({"OPENAI_API_KEY":"sk-new"})", rec_toml, rec_auth, false},
      {"auth_mode not recommended is not compared", rec_toml, R"({"OPENAI_API_KEY":"sk-new","auth_mode":"x"})",
       rec_toml, R"({"OPENAI_API_KEY":"sk-new"})", true},
      {"locale recommended and missing", rec_toml, R"({"OPENAI_API_KEY":"sk-new","auth_mode":"apikey"})",
       rec_with_locale, rec_auth, false},
      {"locale recommended and present", rec_with_locale, R"({"OPENAI_API_KEY":"sk-new","auth_mode":"apikey"})",
       rec_with_locale, rec_auth, true},
      {"no auth.json", rec_toml, std::nullopt, rec_toml, rec_auth, false},
      {"config.toml not UTF-8", "\xFF" + rec_toml, R"({"OPENAI_API_KEY":"sk-new","auth_mode":"apikey"})", rec_toml,
       rec_auth, false},
      {"recommended text that does not parse", rec_toml, R"({"OPENAI_API_KEY":"sk-new","auth_mode":"apikey"})",
       rec_toml + "[[", rec_auth, false},
  };
  for (const auto& c : cases) {
    // A fresh folder per case, so files from one case never reach the next.
    TempDir dir;
    if (c.config) put(dir.path() / "config.toml", *c.config);
    if (c.auth) put(dir.path() / "auth.json", *c.auth);
    EXPECT_EQ(check_codex_config(dir.path(), c.rec_config, c.rec_auth), c.matches) << c.name;
  }
}

// The target folder does not exist yet and is created with its parents. With no earlier files
// there is nothing to back up, so only the two written files appear. The JSON is written with
// two-space indentation and no trailing newline.
TEST(CodexConfigApply, WritesBothFilesIntoAnEmptyFolder) {
  TempDir dir;
  const fs::path folder = dir.path() / "a" / ".codex";
  ASSERT_TRUE(apply_codex_config(folder, "20261216T024500Z", rec_toml + "[desktop]\nlocaleOverride = \"zh-CN\"\n",
                                 rec_auth)
                  .has_value());
  EXPECT_EQ(names_in(folder), (std::vector<std::string>{"auth.json", "config.toml"}));
  EXPECT_EQ(read_file(folder / "config.toml"),
            "model_provider = \"pelmo\"\n\n[model_providers.pelmo]\nname = \"Pelmo\"\n"
            "base_url = \"https://relay.test/v1\"\nwire_api = \"responses\"\n\n[desktop]\nlocaleOverride = \"zh-CN\"\n");
  EXPECT_EQ(read_file(folder / "auth.json"), "{\n  \"OPENAI_API_KEY\": \"sk-new\",\n  \"auth_mode\": \"apikey\"\n}");
  EXPECT_TRUE(check_codex_config(folder, rec_toml, rec_auth));
}

// Every failure must leave both files byte for byte as they were. Timestamp and parse failures
// come before any backup, while the missing provider, a missing key and a non-object auth root are
// found only after both backups are written, so those backups remain.
TEST(CodexConfigApply, FailuresAndWhatSurvivesThem) {
  struct Case {
    const char* name;
    std::string timestamp, rec_config, rec_auth, auth_on_disk;
    std::string error;  // a fragment of the expected error
    bool backups_made;
  };
  // Timestamps are refused when empty, when equal to "..", or when they contain a slash, a
  // backslash or a colon. The "T1" in the expected backup names is this timestamp.
  const Case cases[] = {
      {"empty timestamp", "", rec_toml, rec_auth, "{}", "invalid backup timestamp", false},
      {"timestamp with a slash", "../../x", rec_toml, rec_auth, "{}", "invalid backup timestamp", false},
      {"timestamp with a backslash", "a\\b", rec_toml, rec_auth, "{}", "invalid backup timestamp", false},
      {"timestamp with a drive colon", "C:x", rec_toml, rec_auth, "{}", "invalid backup timestamp", false},
      {"timestamp ..", "..", rec_toml, rec_auth, "{}", "invalid backup timestamp", false},
      {"recommended TOML does not parse", "T1", "a = = 1\n", rec_auth, "{}", "TOML parse error at line 1, column 5",
       false},
      {"recommended JSON does not parse", "T1", rec_toml, "{\"OPENAI_API_KEY\": }", "{}", "at line 1 column", false},
      {"recommended JSON with trailing text", "T1", rec_toml, "{} {}", "{}", "at line 1 column", false},
      {"no pelmo provider", "T1", "model_provider = \"pelmo\"\n[model_providers.other]\nname = \"x\"\n", rec_auth, "{}",
       "recommended Pelmo model provider is missing", true},
      {"API key not a string", "T1", rec_toml, R"({"OPENAI_API_KEY": 5})", "{}", "recommended OPENAI_API_KEY is missing",
       true},
      {"existing auth.json is an array", "T1", rec_toml, rec_auth, "[1, 2]", "existing auth root must be a JSON object",
       true},
      {"existing auth.json is null", "T1", rec_toml, rec_auth, "null", "existing auth root must be a JSON object", true},
      {"both faults: the key is tested first", "T1", rec_toml, "{}", "[]", "recommended OPENAI_API_KEY is missing", true},
  };
  const std::string old_config = "# mine\nmodel = \"o3\"\n";
  for (const auto& c : cases) {
    TempDir dir;
    put(dir.path() / "config.toml", old_config);
    put(dir.path() / "auth.json", c.auth_on_disk);
    const auto result = apply_codex_config(dir.path(), c.timestamp, c.rec_config, c.rec_auth);
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_NE(result.error().find(c.error), std::string::npos) << c.name << ": " << result.error();
    EXPECT_EQ(read_file(dir.path() / "config.toml"), old_config) << c.name;
    EXPECT_EQ(read_file(dir.path() / "auth.json"), c.auth_on_disk) << c.name;
    std::vector<std::string> expected = {"auth.json", "config.toml"};
    // With backups made, each file has exactly one copy named with this run's timestamp.
    if (c.backups_made) expected = {"auth.json", "auth.json.pelmo-backup-T1", "config.toml", "config.toml.pelmo-backup-T1"};
    EXPECT_EQ(names_in(dir.path()), expected) << c.name;
  }
  // A refused timestamp does not even create the folder.
  TempDir dir;
  // A refused timestamp is caught before any folder is created.
  EXPECT_FALSE(apply_codex_config(dir.path() / "new", "a/b", rec_toml, rec_auth).has_value());
  EXPECT_FALSE(fs::exists(dir.path() / "new"));
}

TEST(CodexConfigApply, ParseErrorsOfTheRecommendedAuthTextNeverQuoteTheKey) {
  TempDir dir;
  for (const char* text : {"{\"OPENAI_API_KEY\": \"sk-secret-123", "{\"OPENAI_API_KEY\": sk-secret-123}",
                           "{\"OPENAI_API_KEY\": \"sk-secret-123\" x"}) {
    const auto result = apply_codex_config(dir.path(), "T1", rec_toml, text);
    ASSERT_FALSE(result.has_value()) << text;
    EXPECT_EQ(result.error().find("secret"), std::string::npos) << result.error();
    EXPECT_NE(result.error().find(" at line 1 column "), std::string::npos) << result.error();
  }
}

TEST(CodexConfigApply, MergesAuthJsonAndKeepsItsOtherKeys) {
  TempDir dir;
  put(dir.path() / "auth.json", R"({"zeta": {"b": 1, "a": [true, null]}, "OPENAI_API_KEY": "old", "auth_mode": "chatgpt", "Alpha": "文\u0001"})");
  ASSERT_TRUE(apply_codex_config(dir.path(), "T1", rec_toml, R"({"OPENAI_API_KEY": " sk-new ", "other": 1})").has_value());
  EXPECT_EQ(read_file(dir.path() / "auth.json"),
            "{\n  \"Alpha\": \"文\\u0001\",\n  \"OPENAI_API_KEY\": \" sk-new \",\n  \"auth_mode\": \"chatgpt\",\n"
            "  \"zeta\": {\n    \"a\": [\n      true,\n      null\n    ],\n    \"b\": 1\n  }\n}");
}

TEST(CodexConfigApply, ConfigThatDoesNotParseIsBackedUpAndReplaced) {
  TempDir dir;
  put(dir.path() / "config.toml", "[broken\nkeep = 1\n");
  ASSERT_TRUE(fs::exists(dir.path() / "config.toml"));
  // Owner-only read and write, so the check below shows the backup copies the file's permissions
  // rather than getting defaults.
  fs::permissions(dir.path() / "config.toml", fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_TRUE(apply_codex_config(dir.path(), "T1", rec_toml, rec_auth).has_value());
  EXPECT_EQ(read_file(dir.path() / "config.toml.pelmo-backup-T1"), "[broken\nkeep = 1\n");
  EXPECT_EQ(fs::status(dir.path() / "config.toml.pelmo-backup-T1").permissions(),
            fs::perms::owner_read | fs::perms::owner_write);
  // A config that does not parse is replaced whole by the recommended text, with nothing merged
  // from it.
  EXPECT_EQ(read_file(dir.path() / "config.toml"),
            "model_provider = \"pelmo\"\n\n[model_providers.pelmo]\nname = \"Pelmo\"\n"
            "base_url = \"https://relay.test/v1\"\nwire_api = \"responses\"\n");
}

// After this run's backup is made, each file keeps only its three greatest backup suffixes by byte
// order, and this run's backup is always kept. A "desktop-repair-" suffix sorts after digit stamps
// because 'd' follows the digits, and a name that is a prefix of another sorts first.
TEST(CodexConfigPrune, KeepsTheThreeGreatestNames) {
  struct Case {
    const char* name;
    std::vector<std::string> existing;  // backup suffixes present before the run
    std::string stamp;
    std::vector<std::string> kept;
  };
  const Case cases[] = {
      {"five time stamps",
       {"20260101T000000Z", "20260301T000000Z", "20260201T000000Z", "20260401T000000Z"},
       "20261216T000000Z",
       {"20260301T000000Z", "20260401T000000Z", "20261216T000000Z"}},
      {"a repair backup sorts after every time stamp",
       {"desktop-repair-1700000000", "20260101T000000Z", "20260201T000000Z", "20260301T000000Z"},
       "20261216T000000Z",
       {"20260301T000000Z", "20261216T000000Z", "desktop-repair-1700000000"}},
      {"a name that is a prefix of another sorts first",
       {"2026", "20260", "202600"},
       "2026000",
       {"20260", "202600", "2026000"}},
      {"this run's backup is spared when three greater names exist",
       {"desktop-repair-1", "desktop-repair-2", "desktop-repair-3", "20250101T000000Z"},
       "20261216T000000Z",
       {"20261216T000000Z", "desktop-repair-1", "desktop-repair-2", "desktop-repair-3"}},
      {"three or fewer: nothing deleted", {"b"}, "a", {"a", "b"}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    // Both files are backed up, and each keeps its own three.
    put(dir.path() / "config.toml", "x = 1\n");
    put(dir.path() / "auth.json", "{}");
    // Both files get the same set of older backups, so each file's prune can be checked on its
    // own.
    for (const std::string file : {"config.toml", "auth.json"}) {
      for (const auto& s : c.existing) put(dir.path() / (file + ".pelmo-backup-" + s), "old\n");
    }
    // Neither a directory nor a link counts as a backup, and other files' backups are not touched.
    fs::create_directory(dir.path() / "config.toml.pelmo-backup-0dir");
    fs::create_symlink("config.toml", dir.path() / "config.toml.pelmo-backup-0link");
    put(dir.path() / "other.toml.pelmo-backup-0", "\n");
    ASSERT_TRUE(apply_codex_config(dir.path(), c.stamp, rec_toml, rec_auth).has_value()) << c.name;
    std::vector<std::string> expected = {"auth.json", "config.toml"};
    for (const std::string file : {"config.toml", "auth.json"}) {
      for (const auto& s : c.kept) expected.push_back(file + ".pelmo-backup-" + s);
    }
    expected.push_back("config.toml.pelmo-backup-0dir");
    expected.push_back("config.toml.pelmo-backup-0link");
    expected.push_back("other.toml.pelmo-backup-0");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names_in(dir.path()), expected) << c.name;
  }
}

// The disk fills up during the backup: nothing that carries a backup's name is left, so the
// prune of a later run counts only whole backups.
TEST(CodexConfigApply, ABackupThatCannotBeWrittenWholeLeavesNoBackup) {
  // A 64 KiB tmpfs; where mounting is not allowed the test is skipped.
  testkit::SmallDisk disk(64 * 1024);
  if (!disk.unavailable().empty()) GTEST_SKIP() << disk.unavailable();
  const fs::path folder = disk.path() / ".codex";
  // The 17-character first line plus the padding make the config exactly 9947 bytes.
  const std::string config = "# the user's own\n" + std::string(9947 - 17, '#');
  put(folder / "config.toml", config);
  // Three older whole backups: a leftover cut backup would make a fourth and shift which of them
  // the later prune removes.
  for (const std::string stamp : {"20260101T000000Z", "20260201T000000Z", "20260301T000000Z"})
    put(folder / ("config.toml.pelmo-backup-" + stamp), "older whole backup\n");
  const std::vector<std::string> before = names_in(folder);

  // With 0, 1 or 2 pages free, the backup runs out of space at some point. Each run must fail with
  // the disk-full error text and leave no backup, whole or cut, and no temporary file. The filler
  // is removed right after the call, so the checks and the next round start with room.
  for (const std::size_t free_pages : {0, 1, 2}) {
    SCOPED_TRACE(std::to_string(free_pages) + " free pages");
    // fill_leaving is false when the disk could not be filled or cut back to the asked free space.
    ASSERT_TRUE(disk.fill_leaving(free_pages));
    const auto result = apply_codex_config(folder, "20261216T000000Z", rec_toml, rec_auth);
    disk.make_room();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "No space left on device (os error 28)");
    EXPECT_EQ(read_file(folder / "config.toml"), config);
    EXPECT_EQ(names_in(folder), before) << "no backup, whole or cut, and no temporary file";
  }

  // With room again: the new backup is whole, and the prune kept the three greatest whole ones.
  ASSERT_TRUE(apply_codex_config(folder, "20261217T000000Z", rec_toml, rec_auth).has_value());
  EXPECT_EQ(read_file(folder / "config.toml.pelmo-backup-20261217T000000Z"), config);
  EXPECT_EQ(names_in(folder), (std::vector<std::string>{"auth.json", "config.toml",
                                                        "config.toml.pelmo-backup-20260201T000000Z",
                                                        "config.toml.pelmo-backup-20260301T000000Z",
                                                        "config.toml.pelmo-backup-20261217T000000Z"}));
}

// The second run's backup under the same stamp overwrites the first, holding the config as the
// first run left it. auth.json, created by the first run, is backed up only by the second.
TEST(CodexConfigApply, SameTimestampTwiceReplacesTheFirstBackup) {
  TempDir dir;
  put(dir.path() / "config.toml", "model = \"o3\"\n");
  ASSERT_TRUE(apply_codex_config(dir.path(), "T1", rec_toml, rec_auth).has_value());
  const std::string after_first = read_file(dir.path() / "config.toml");
  ASSERT_TRUE(apply_codex_config(dir.path(), "T1", rec_toml, rec_auth).has_value());
  EXPECT_EQ(read_file(dir.path() / "config.toml.pelmo-backup-T1"), after_first);
  EXPECT_EQ(names_in(dir.path()),
            (std::vector<std::string>{"auth.json", "auth.json.pelmo-backup-T1", "config.toml", "config.toml.pelmo-backup-T1"}));
}

// repair_desktop_locale edits only desktop.localeOverride. Comments, CRLF line ends and key order
// are kept, and a value already equal after trimming is left untouched. A plain desktop value is
// removed and a table is appended, while an inline table is replaced along with its keys. A file
// that does not parse or is not UTF-8 is backed up under "desktop-repair-" plus the stamp and
// replaced by the table alone. A missing file is created.
TEST(DesktopLocaleRepair, CasesOfConfigToml) {
  struct Case {
    const char* name;
    std::optional<std::string> before;  // none: no config.toml
    std::string after;
    bool backup;
  };
  const Case cases[] = {
      {"already set, blanks inside the quotes", "# mine\n[desktop]\nlocaleOverride = \" zh-CN \"  # keep\n",
       "# mine\n[desktop]\nlocaleOverride = \" zh-CN \"  # keep\n", false},
      {"no desktop table", "model = \"o3\"\r\n[tui]\r\nx = 1\r\n",
       "model = \"o3\"\r\n[tui]\r\nx = 1\r\n\r\n[desktop]\r\nlocaleOverride = \"zh-CN\"\r\n", false},
      {"other locale keeps its place", "[desktop]\nlocaleOverride = \"en-US\"\ntheme = \"dark\"\n",
       "[desktop]\nlocaleOverride = \"zh-CN\"\ntheme = \"dark\"\n", false},
      {"desktop as a plain value", "desktop = 1\nmodel = \"o3\"\n",
       "model = \"o3\"\n\n[desktop]\nlocaleOverride = \"zh-CN\"\n", false},
      {"desktop as an inline table", "desktop = { theme = \"dark\" }\n", "[desktop]\nlocaleOverride = \"zh-CN\"\n",
       false},
      {"does not parse", "[desktop\nlocaleOverride = \"zh-CN\"\n", "[desktop]\nlocaleOverride = \"zh-CN\"\n", true},
      {"not UTF-8", "title = \"\xFF\"\n", "[desktop]\nlocaleOverride = \"zh-CN\"\n", true},
      {"no file", std::nullopt, "[desktop]\nlocaleOverride = \"zh-CN\"\n", false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const fs::path folder = dir.path() / "codex";
    if (c.before) put(folder / "config.toml", *c.before);
    ASSERT_TRUE(repair_desktop_locale(folder, "zh-CN", "1700000000").has_value()) << c.name;
    EXPECT_EQ(read_file(folder / "config.toml"), c.after) << c.name;
    const fs::path backup = folder / "config.toml.pelmo-backup-desktop-repair-1700000000";
    EXPECT_EQ(fs::exists(backup), c.backup) << c.name;
    if (c.backup) {
      EXPECT_EQ(read_file(backup), *c.before) << c.name;
    }
    // The folder holds only config.toml, plus the backup when one is made; no temporary file is
    // left.
    EXPECT_EQ(names_in(folder).size(), c.backup ? 2u : 1u) << c.name;
  }
}

// The same stamp twice overwrites the backup, so it holds the second broken text, not the first.
TEST(DesktopLocaleRepair, SecondRepairInTheSameSecondReplacesTheBackup) {
  TempDir dir;
  put(dir.path() / "config.toml", "[a\n");
  ASSERT_TRUE(repair_desktop_locale(dir.path(), "zh-CN", "5").has_value());
  put(dir.path() / "config.toml", "[b\n");
  ASSERT_TRUE(repair_desktop_locale(dir.path(), "zh-CN", "5").has_value());
  EXPECT_EQ(read_file(dir.path() / "config.toml.pelmo-backup-desktop-repair-5"), "[b\n");
}

// With config.toml being a directory the repair fails, and the directory and its contents survive.
TEST(DesktopLocaleRepair, AConfigThatCannotBeReadOrCopiedIsLeftAlone) {
  TempDir dir;
  fs::create_directories(dir.path() / "config.toml" / "inner");
  const auto result = repair_desktop_locale(dir.path(), "zh-CN", "5");
  EXPECT_FALSE(result.has_value());
  EXPECT_TRUE(fs::is_directory(dir.path() / "config.toml" / "inner"));
}

}  // namespace
}  // namespace pelmo::commands
