/*
 * Checks read_record for the IPC input records against exact error texts and field values. Each
 * case parses a JSON text with nlohmann::json, passes the value to read_record<Record>, and
 * compares either the refusal message or the fields of the accepted record. A record can be read
 * from an object keyed by field name or from an array by position. The cases fix which problem is
 * reported first, which fields have defaults, and that undeclared keys are ignored.
 */
#include <gtest/gtest.h>

#include "ipc/records.hpp"

namespace pelmo::ipc {
namespace {

using nlohmann::json;

// Turns a read into one comparable string: the error text on refusal, or the marker "<accepted>".
// This lets an unexpected success show up as a plain mismatch instead of calling error() on an
// accepted result.
template <typename Record>
std::string error_of(std::string_view text) {
  // json::parse throws on malformed text; every input here is valid JSON, so only read_record's
  // own refusals are compared.
  auto r = read_record<Record>(json::parse(text));
  return r ? std::string("<accepted>") : r.error();
}

// Reads a text that must be accepted. A refusal is recorded as a non-fatal failure naming the text
// and its error, and a default-constructed Record is returned so the caller's later checks still
// run.
template <typename Record>
Record accepted(std::string_view text) {
  auto r = read_record<Record>(json::parse(text));
  EXPECT_TRUE(r.has_value()) << text << ": " << (r ? "" : r.error());
  return r ? *r : Record{};
}

// The expected texts follow three shapes: "invalid type: <found>, expected <wanted>", "missing
// field `name`", and "invalid length N, expected ...". A top-level non-container names the record
// struct, while a nested value names only its basic kind. Floats print in full decimal with ".0"
// when whole: "1e20" becomes `100000000000000000000.0`, and "2.0" stays a floating point rather
// than an integer.
TEST(InputRecordReader, RefusedValuesWithTheirExactTexts) {
  // read is a plain function pointer so one table can mix record types; each error_of<R>
  // instantiation fits it.
  struct Case {
    std::string (*read)(std::string_view);
    std::string_view input;
    std::string_view expected;
  };
  // Worked length case: CodexDesktopInput has 4 positions, so ["a","b"] is refused "with 4
  // elements". A later test accepts three elements because the fourth, restart, has a default.
  // Five elements are refused for any record here as "expected fewer elements".
  const Case cases[] = {
      // Not an object or an array: the found value is named, the record is expected.
      {error_of<CodexConfigInput>, R"("x")", R"(invalid type: string "x", expected struct CodexConfigInput)"},
      {error_of<CodexConfigInput>, "null", "invalid type: null, expected struct CodexConfigInput"},
      {error_of<CodexConfigInput>, "true", "invalid type: boolean `true`, expected struct CodexConfigInput"},
      {error_of<CodexConfigInput>, "-3", "invalid type: integer `-3`, expected struct CodexConfigInput"},
      {error_of<InstallerDownloadInput>, "18446744073709551615",
       "invalid type: integer `18446744073709551615`, expected struct InstallerDownloadInput"},
      {error_of<InstallerDownloadInput>, "1.5", "invalid type: floating point `1.5`, expected struct InstallerDownloadInput"},
      {error_of<InstallerDownloadInput>, "2.0", "invalid type: floating point `2.0`, expected struct InstallerDownloadInput"},
      {error_of<InstallerDownloadInput>, "1e20",
       "invalid type: floating point `100000000000000000000.0`, expected struct InstallerDownloadInput"},
      {error_of<InstallerDownloadInput>, "1.5e-7",
       "invalid type: floating point `0.00000015`, expected struct InstallerDownloadInput"},
      {error_of<CodexDesktopInput>, R"("a\"b\\c\n\t\u0001")",
       R"(invalid type: string "a\"b\\c\n\t\u{1}", expected struct CodexDesktopInput)"},
      {error_of<CodexDesktopInput>, R"("工作区")", R"(invalid type: string "工作区", expected struct CodexDesktopInput)"},
      // Object form: a value that does not fit, without the key's name.
      {error_of<CodexConfigInput>, R"({"configRoot":5})", "invalid type: integer `5`, expected a string"},
      {error_of<CodexConfigInput>, R"({"configRoot":{}})", "invalid type: map, expected a string"},
      {error_of<CodexConfigInput>, R"({"configRoot":null})", "invalid type: null, expected a string"},
      {error_of<CodexDesktopLaunchInput>, R"({"restart":null})", "invalid type: null, expected a boolean"},
      {error_of<CodexDesktopLaunchInput>, R"({"restart":"yes"})", R"(invalid type: string "yes", expected a boolean)"},
      {error_of<CodexDesktopLaunchInput>, R"({"accessToken":false})", "invalid type: boolean `false`, expected a string"},
      // Keys are visited in byte order: authJson before configRoot, the first misfit decides.
      {error_of<CodexConfigInput>, R"({"timestamp":1,"authJson":[],"configRoot":true})",
       "invalid type: sequence, expected a string"},
      // A misfit is reported before any missing field.
      {error_of<CodexConfigInput>, R"({"timestamp":3})", "invalid type: integer `3`, expected a string"},
      // Missing fields in declared order; keys are case-sensitive.
      {error_of<CodexConfigInput>, R"({"authJson":"","timestamp":""})", "missing field `configRoot`"},
      {error_of<CodexConfigInput>, R"({"configRoot":"a","configToml":"b","authJson":"c"})", "missing field `timestamp`"},
      {error_of<CodexConfigInput>, R"({"ConfigRoot":"a","timestamp":"","configToml":"","authJson":""})",
       "missing field `configRoot`"},
      {error_of<CodexDesktopInput>, R"({"configRoot":"a","locale":"zh-CN"})", "missing field `workspaceRoot`"},
      {error_of<InstallerDownloadInput>, R"({"fileName":"a.exe"})", "missing field `url`"},
      {error_of<ScenarioInstallInput>, R"({"sourceRoot":"a","targetRoot":"b"})", "missing field `scenarioIds`"},
      // Lists are read element by element.
      {error_of<ScenarioInstallInput>, R"({"sourceRoot":"a","targetRoot":"b","scenarioIds":null})",
       "invalid type: null, expected a sequence"},
      {error_of<ScenarioInstallInput>, R"({"sourceRoot":"a","targetRoot":"b","scenarioIds":"x"})",
       R"(invalid type: string "x", expected a sequence)"},
      {error_of<ScenarioInstallInput>, R"({"sourceRoot":"a","targetRoot":"b","scenarioIds":["a",1]})",
       "invalid type: integer `1`, expected a string"},
      {error_of<ScenarioInstallInput>, R"({"sourceRoot":"a","targetRoot":"b","scenarioIds":[],"scenarios":null})",
       "invalid type: null, expected a sequence"},
      {error_of<ScenarioInstallInput>, R"({"sourceRoot":"a","targetRoot":"b","scenarioIds":[],"scenarios":[5]})",
       "invalid type: integer `5`, expected struct ScenarioInstallTemplate"},
      {error_of<ScenarioInstallInput>, R"({"sourceRoot":"a","targetRoot":"b","scenarioIds":[],"scenarios":[{"id":"a"}]})",
       "missing field `title`"},
      {error_of<ScenarioInstallInput>, R"({"sourceRoot":"a","targetRoot":"b","scenarioIds":[],"scenarios":[["a"]]})",
       "invalid length 1, expected struct ScenarioInstallTemplate with 4 elements"},
      {error_of<ScenarioInstallInput>,
       R"({"sourceRoot":"a","targetRoot":"b","scenarioIds":[],"scenarios":[{"id":"a","title":"t","description":"d","version":null}]})",
       "invalid type: null, expected a string"},
      // Array form: too few without defaults, too many, misfits by position.
      {error_of<CodexDesktopInput>, R"(["a","b"])", "invalid length 2, expected struct CodexDesktopInput with 4 elements"},
      {error_of<InstallerDownloadInput>, R"(["u","f"])",
       "invalid length 2, expected struct InstallerDownloadInput with 3 elements"},
      {error_of<CodexConfigInput>, "[]", "invalid length 0, expected struct CodexConfigInput with 4 elements"},
      {error_of<CodexConfigInput>, R"(["a","b","c","d","e"])", "invalid length 5, expected fewer elements in array"},
      {error_of<CodexDesktopLaunchInput>, R"([null,null,null,true,1])", "invalid length 5, expected fewer elements in array"},
      // Element misfits are found before the surplus is counted.
      {error_of<CodexConfigInput>, R"(["a",2,"c","d","e"])", "invalid type: integer `2`, expected a string"},
      {error_of<CodexDesktopInput>, R"(["a","b","c",null])", "invalid type: null, expected a boolean"},
  };
  // Each mismatch prints the input so the failing row can be found in the table.
  for (const auto& c : cases) EXPECT_EQ(c.read(c.input), c.expected) << c.input;
}

// Every field of CodexDesktopLaunchInput is optional. From "{}" or "[]" the three texts are absent
// and restart is true. An explicit null counts as absent, the unknown key "other" is skipped, and
// a short array fills fields from the front, leaving the rest at their defaults.
TEST(InputRecordReader, LaunchInputDefaultsAndNulls) {
  const auto empty = accepted<CodexDesktopLaunchInput>("{}");
  EXPECT_FALSE(empty.accessToken);
  EXPECT_FALSE(empty.relayBaseUrl);
  EXPECT_FALSE(empty.workspaceRoot);
  EXPECT_TRUE(empty.restart);

  const auto full = accepted<CodexDesktopLaunchInput>(
      R"({"accessToken":null,"relayBaseUrl":"https://r","workspaceRoot":"  ~/w ","restart":false,"other":[1]})");
  EXPECT_FALSE(full.accessToken);
  EXPECT_EQ(full.relayBaseUrl, "https://r");
  EXPECT_EQ(full.workspaceRoot, "  ~/w ");  // nothing is trimmed while reading
  EXPECT_FALSE(full.restart);

  const auto none = accepted<CodexDesktopLaunchInput>("[]");
  EXPECT_TRUE(none.restart);
  const auto two = accepted<CodexDesktopLaunchInput>(R"(["t","u"])");
  EXPECT_EQ(two.accessToken, "t");
  EXPECT_EQ(two.relayBaseUrl, "u");
  EXPECT_FALSE(two.workspaceRoot);
  EXPECT_TRUE(two.restart);
}

// Here restart defaults to false, unlike the launch input's true, in both forms. sha256 is absent
// whether it is left out, null, or a trailing null in the array, while an empty string is kept as
// a present value.
TEST(InputRecordReader, DesktopAndDownloadDefaults) {
  const auto object = accepted<CodexDesktopInput>(R"({"configRoot":"c","locale":"zh-CN","workspaceRoot":"w"})");
  EXPECT_EQ(object.configRoot, "c");
  EXPECT_EQ(object.locale, "zh-CN");
  EXPECT_EQ(object.workspaceRoot, "w");
  EXPECT_FALSE(object.restart);
  const auto array = accepted<CodexDesktopInput>(R"(["c","zh-CN","w"])");
  EXPECT_EQ(array.workspaceRoot, "w");
  EXPECT_FALSE(array.restart);
  EXPECT_TRUE(accepted<CodexDesktopInput>(R"(["c","l","w",true])").restart);

  for (const auto* text : {R"({"url":"u","fileName":"f.exe"})", R"({"url":"u","fileName":"f.exe","sha256":null})",
                           R"(["u","f.exe",null])"}) {
    const auto input = accepted<InstallerDownloadInput>(text);
    EXPECT_EQ(input.url, "u") << text;
    EXPECT_EQ(input.fileName, "f.exe") << text;
    EXPECT_FALSE(input.sha256) << text;
  }
  EXPECT_EQ(accepted<InstallerDownloadInput>(R"(["u","f",""])").sha256, "");
}

// Undeclared keys are skipped even with nested values, and empty texts are kept as given. Text
// fields are taken verbatim, so a TOML or JSON body in them is not parsed.
TEST(InputRecordReader, ConfigInputIgnoresUndeclaredKeysAndKeepsEmptyTexts) {
  const auto input = accepted<CodexConfigInput>(
      R"({"configRoot":"","timestamp":"20240101","configToml":"a = 1\n","authJson":"{}","extra":{"x":null}})");
  EXPECT_EQ(input.configRoot, "");
  EXPECT_EQ(input.timestamp, "20240101");
  EXPECT_EQ(input.configToml, "a = 1\n");
  EXPECT_EQ(input.authJson, "{}");
}

// The first configRoot is an integer, which alone would be refused, yet the record is accepted
// with "last". Only the last of a repeated key's values counts.
TEST(InputRecordReader, RepeatedKeyCountsOnceWithItsLastValue) {
  const auto input = accepted<CodexConfigInput>(
      R"({"configRoot":1,"timestamp":"t","configToml":"c","authJson":"a","configRoot":"last"})");
  EXPECT_EQ(input.configRoot, "last");
}

// scenarios is optional and defaults to empty, and scenarioIds keeps its given order. Each
// template may be an object or a four-element array, and both forms can be mixed in one list.
TEST(InputRecordReader, ScenarioListsInBothForms) {
  const auto without = accepted<ScenarioInstallInput>(R"({"sourceRoot":"s","targetRoot":"t","scenarioIds":["b","a"]})");
  EXPECT_EQ(without.scenarioIds, (std::vector<std::string>{"b", "a"}));
  EXPECT_TRUE(without.scenarios.empty());

  const auto with = accepted<ScenarioInstallInput>(
      R"(["s","t",[],[{"id":"i","title":"T","description":"D","version":"1"},["j","U","E","2"]]])");
  ASSERT_EQ(with.scenarios.size(), 2U);
  EXPECT_EQ(with.scenarios[0].id, "i");
  EXPECT_EQ(with.scenarios[0].version, "1");
  EXPECT_EQ(with.scenarios[1].id, "j");
  EXPECT_EQ(with.scenarios[1].description, "E");
  // A three-element array stops before scenarios, which therefore stays empty.
  EXPECT_TRUE(accepted<ScenarioInstallInput>(R"(["s","t",["x"]])").scenarios.empty());
}

}  // namespace
}  // namespace pelmo::ipc
