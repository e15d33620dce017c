/*
 * Checks the command table from command_specs and the reader read_arguments against a local
 * contract table. The contract gives, for each command, its argument keys in reading order, the
 * record type expected under "input", and whether it runs as a task. The tests then push badly
 * shaped arguments through read_arguments and compare the exact error texts, which args_error
 * builds with the same prefix the reader is expected to use. error_of folds each result into one
 * string, so success and failure can be compared with a single EXPECT_EQ.
 */
#include <gtest/gtest.h>

#include <map>

#include "ipc/arguments.hpp"

namespace pelmo::ipc {
namespace {

using nlohmann::json;

// What each command reads, as the page's contract has it: keys in reading order, and for
// "input" the record expected.
struct Expected {
  // Argument keys in the order the command's spec must list them.
  std::vector<std::string_view> keys;
  std::string_view record;  // empty: the arguments are texts
  // True only for commands expected to run in RunMode::task.
  bool task = false;
};

// A function-local static, so the map is built on first use and shared by every test. Keys are
// string_views of literals, so they stay valid for the program's life.
const std::map<std::string_view, Expected>& contract() {
  static const std::map<std::string_view, Expected> table{
      {"launch_codex", {{}, ""}},
      {"save_assistant_token", {{"account", "token"}, ""}},
      {"launch_codex_desktop", {{"input"}, "CodexDesktopLaunchInput"}},
      {"load_assistant_session", {{"account"}, ""}},
      {"clear_assistant_session", {{"account"}, ""}},
      {"check_pelmo_codex_config", {{"input"}, "CodexConfigInput"}},
      {"detect_codex_installation", {{}, ""}},
      {"open_downloaded_installer", {{"input"}, "InstallerDownloadInput"}},
      {"download_and_install_codex", {{"input"}, "InstallerDownloadInput", true}},
      {"download_and_open_installer", {{"input"}, "InstallerDownloadInput", true}},
      {"prepare_pelmo_codex_desktop", {{"input"}, "CodexDesktopInput"}},
      {"initialize_pelmo_codex_config", {{"input"}, "CodexConfigInput"}},
      {"install_selected_pelmo_scenarios", {{"input"}, "ScenarioInstallInput"}},
  };
  return table;
}

// The key comes before the command in this prefix, and the reader's own detail follows the colon.
std::string args_error(std::string_view command, std::string_view key, std::string_view detail) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(detail);
}

std::string error_of(const CommandSpec& spec, const PageCall::Arguments& args) {
  auto r = read_arguments(spec, args);
  return r ? std::string("<accepted>") : r.error();
}

// Specs must be in non-decreasing name length. Names of equal length pass in either order, because
// the check uses EXPECT_LE.
TEST(CommandSpecs, ThirteenCommandsInLengthOrderMatchingTheContract) {
  const auto specs = command_specs();
  ASSERT_EQ(specs.size(), contract().size());
  for (std::size_t i = 0; i < specs.size(); ++i) {
    const auto& spec = specs[i];
    if (i > 0) {
      EXPECT_LE(specs[i - 1].name.size(), spec.name.size()) << spec.name;
    }
    const auto it = contract().find(spec.name);
    ASSERT_NE(it, contract().end()) << spec.name;
    // An ASSERT is used here so a wrong key count stops the test before the index loop below reads
    // past the shorter list.
    ASSERT_EQ(spec.arguments.size(), it->second.keys.size()) << spec.name;
    for (std::size_t k = 0; k < spec.arguments.size(); ++k) EXPECT_EQ(spec.arguments[k].key, it->second.keys[k]);
    EXPECT_EQ(spec.mode == RunMode::task, it->second.task) << spec.name;
  }
}

TEST(CommandSpecs, NamesMatchWholeAndCaseSensitively) {
  // Every contract name must resolve to the spec carrying that exact name.
  for (const auto& [name, expected] : contract()) EXPECT_EQ(find_command_spec(name)->name, name);
  for (std::string_view other : {"", "launch_codeX", "Launch_codex", "launch_codex ", "launch_code", "launch_codexx",
                                 "plugin:process|exit", "install_selected_pelmo_scenarios_"}) {
    EXPECT_EQ(find_command_spec(other), nullptr) << other;
  }
  // This view is 13 characters long: the 12-character name plus an embedded NUL. A lookup that
  // stopped at the NUL would wrongly match it.
  EXPECT_EQ(find_command_spec(std::string_view("launch_codex\0", 13)), nullptr);
}

// Every command against the argument shapes that fail, with the exact text for its first key.
TEST(ArgumentReading, ErrorTextsOverEveryCommand) {
  for (const auto& spec : command_specs()) {
    SCOPED_TRACE(spec.name);
    const auto& expected = contract().at(spec.name);
    const std::string command(spec.name);
    // A command without keys never looks at its payload, so objects, arrays and bytes are all
    // accepted.
    if (expected.keys.empty()) {
      // Commands without arguments read nothing: any arguments are fine.
      EXPECT_EQ(error_of(spec, json::object()), "<accepted>");
      EXPECT_EQ(error_of(spec, json::array()), "<accepted>");
      EXPECT_EQ(error_of(spec, std::vector<std::uint8_t>{1, 2}), "<accepted>");
      continue;
    }
    const auto key = expected.keys.front();
    // Only the first key is tested, because reading stops at the first failure; every shape below
    // that lacks that exact key gives this text.
    const auto missing = args_error(command, key, "command " + command + " missing required key " + std::string(key));
    EXPECT_EQ(error_of(spec, json::object()), missing);
    // Key matching is case sensitive: "Account" and "Input" do not count as present, and unknown
    // keys are ignored.
    EXPECT_EQ(error_of(spec, json::parse(R"({"Account":"a","Input":{},"other":1})")), missing);
    EXPECT_EQ(error_of(spec, json::array({"a", "b"})), missing);
    EXPECT_EQ(error_of(spec, json("text")), missing);
    EXPECT_EQ(error_of(spec, json(nullptr)), missing);
    // A bytes payload is reported as such rather than as a missing key, even when the bytes spell
    // an empty JSON object.
    EXPECT_EQ(error_of(spec, std::vector<std::uint8_t>{'{', '}'}),
              args_error(command, key,
                         "command " + command + " expected a value for key " + std::string(key) +
                             " but the IPC call used a bytes payload"));
    // Text keys expect "a string"; record keys expect "struct" followed by the record's name from
    // the contract.
    const std::string wanted = expected.record.empty() ? "a string" : "struct " + std::string(expected.record);
    const std::pair<json, std::string> misfits[] = {
        {json(nullptr), "null"},         {json(true), "boolean `true`"}, {json(7), "integer `7`"},
        {json(-7), "integer `-7`"},      {json(0.5), "floating point `0.5`"},
    };
    // Each misfit value is rendered in the error: null, a boolean, a signed integer or a float,
    // each in backticks where it has a value.
    for (const auto& [value, found] : misfits) {
      EXPECT_EQ(error_of(spec, json{{std::string(key), value}}),
                args_error(command, key, "invalid type: " + found + ", expected " + wanted));
    }
    if (expected.record.empty()) {
      EXPECT_EQ(error_of(spec, json{{std::string(key), json::array()}}),
                args_error(command, key, "invalid type: sequence, expected a string"));
      EXPECT_EQ(error_of(spec, json{{std::string(key), json::object()}}),
                args_error(command, key, "invalid type: map, expected a string"));
    } else {
      // The record reader's own detail follows the prefix.
      EXPECT_EQ(error_of(spec, json{{"input", json::array({1, 2, 3, 4, 5})}}),
                args_error(command, "input", "invalid type: integer `1`, expected a string"));
    }
  }
}

// Keys are read in spec order and only the first failure is reported: a bad token is hidden while
// account is missing, and a bad account hides the missing token.
TEST(ArgumentReading, SaveTokenReportsOnlyTheFirstBadKey) {
  const auto* spec = find_command_spec("save_assistant_token");
  ASSERT_NE(spec, nullptr);
  EXPECT_EQ(error_of(*spec, json{{"account", nullptr}}),
            "invalid args `account` for command `save_assistant_token`: invalid type: null, expected a string");
  EXPECT_EQ(error_of(*spec, json{{"token", 5}}),
            "invalid args `account` for command `save_assistant_token`: command save_assistant_token missing required "
            "key account");
  EXPECT_EQ(error_of(*spec, json{{"account", "a@b.c"}}),
            "invalid args `token` for command `save_assistant_token`: command save_assistant_token missing required key "
            "token");
  EXPECT_EQ(error_of(*spec, json{{"account", "a@b.c"}, {"token", false}}),
            "invalid args `token` for command `save_assistant_token`: invalid type: boolean `false`, expected a string");

  // Accepted values are kept exactly: surrounding blanks stay, an empty token is fine, and the
  // extra key is ignored, giving one value per spec key.
  auto values = read_arguments(*spec, json{{"account", " a@b.c "}, {"token", ""}, {"extra", 1}});
  ASSERT_TRUE(values.has_value());
  ASSERT_EQ(values->size(), 2U);
  EXPECT_EQ(std::get<std::string>((*values)[0]), " a@b.c ");
  EXPECT_EQ(std::get<std::string>((*values)[1]), "");
}

TEST(ArgumentReading, LoadSessionWithAnEmptyObject) {
  EXPECT_EQ(error_of(*find_command_spec("load_assistant_session"), json::object()),
            "invalid args `account` for command `load_assistant_session`: command load_assistant_session missing "
            "required key account");
}

// An empty input object is accepted with defaults filled in: restart is true and accessToken is
// empty. A record lacking a required field fails with the record reader's own missing-field text.
TEST(ArgumentReading, InputRecordsArriveTyped) {
  auto values = read_arguments(*find_command_spec("launch_codex_desktop"), json{{"input", json::object()}});
  ASSERT_TRUE(values.has_value());
  const auto& input = std::get<CodexDesktopLaunchInput>(values->at(0));
  EXPECT_TRUE(input.restart);
  EXPECT_FALSE(input.accessToken);
  EXPECT_EQ(error_of(*find_command_spec("download_and_install_codex"), json{{"input", {{"url", "u"}}}}),
            "invalid args `input` for command `download_and_install_codex`: missing field `fileName`");
}

}  // namespace
}  // namespace pelmo::ipc
