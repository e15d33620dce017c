/*
 * Drives the invoke tool's entry point against a two-command fake table and captures its exit
 * code, stdout and stderr. Every command answer, success or failure, is one compact JSON line on
 * stdout, either {"ok":…} or {"err":…}, and the exit code is 0. Events emitted during a call go to
 * stderr as the event name, a space and the payload compacted onto one line. Unusable tool
 * arguments exit with 2, print usage to stderr and write nothing to stdout.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "ipc/dispatch.hpp"
#include "tools/invoke.hpp"

namespace pelmo::tools {
namespace {

// One captured invocation: the exit code and everything written to each stream.
struct Run {
  int code;
  std::string out, err;
};

// Every call invoke makes is forwarded to ipc::dispatch_call with the given table, so invoke can
// only reach the commands in that table.
Run run(std::vector<std::string> args, const std::vector<ipc::CommandRow>& table) {
  std::ostringstream out, err;
  const int code =
      invoke(args, [&](ipc::PageCall& call, ipc::EventSink& app) { return ipc::dispatch_call(table, call, app); }, out, err);
  return {code, out.str(), err.str()};
}

// The first command fails on an empty account and answers null otherwise. The second answers only
// after a delay and emits events first, so invoke has to wait for the answer and print those
// events.
std::vector<ipc::CommandRow> fake_table() {
  return {
      ipc::command_row("load_assistant_session",
                       [](std::string_view account) -> std::expected<std::optional<std::string>, std::string> {
                         // This error comes from the handler itself, so it reaches stdout as the
                         // bare message with no "invalid args" prefix.
                         if (account.empty()) return std::unexpected(std::string("account is required"));
                         return std::nullopt;
                       }),
      ipc::command_row("download_and_open_installer",
                       [](const ipc::InstallerDownloadInput& input,
                          ipc::EventSink& app) -> std::expected<ipc::DownloadedInstaller, std::string> {
                         // Answers late, from the pool, after two events with line breaks in one payload.
                         std::this_thread::sleep_for(std::chrono::milliseconds(50));
                         // This payload spans several lines, but the expected stderr has it on one
                         // compacted line, so payloads are re-written before they are printed.
                         app.emit_to_all("pelmo://installer-download-progress", "{\n  \"phase\": \"download\"\n}");
                         app.emit_to_all("pelmo://installer-download-progress", R"({"phase":"verify"})");
                         return ipc::DownloadedInstaller{"/tmp/" + input.fileName, "00"};
                       }),
  };
}

// Error answers also exit with 0 and leave stderr empty. Only tool misuse changes the exit code.
TEST(PelmoInvoke, PrintsOneLineForEveryAnswer) {
  const auto table = fake_table();
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  // The "{}" case shows that a missing required key is caught while the arguments are decoded,
  // before the handler runs.
  const Case cases[] = {
      {{"no_such_command"}, "{\"err\":\"Command no_such_command not found\"}\n"},
      {{"launch_codex", "{}"}, "{\"err\":\"Command launch_codex not found\"}\n"},  // not in this table
      {{"load_assistant_session", "{}"},
       "{\"err\":\"invalid args `account` for command `load_assistant_session`: command load_assistant_session "
       "missing required key account\"}\n"},
      {{"load_assistant_session", R"({"account":"a"})"}, "{\"ok\":null}\n"},
      {{"load_assistant_session", R"({"account":""})"}, "{\"err\":\"account is required\"}\n"},
  };
  for (const auto& c : cases) {
    const auto r = run(c.args, table);
    EXPECT_EQ(r.code, 0) << c.args[0];
    EXPECT_EQ(r.out, c.out) << c.args[0];
    EXPECT_EQ(r.err, "") << c.args[0];
  }
}

TEST(PelmoInvoke, WaitsForAsynchronousCallsAndPrintsTheirEvents) {
  const auto r = run({"download_and_open_installer", R"({"input":{"url":"http://127.0.0.1:1/a","fileName":"a.exe"}})"},
                     fake_table());
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "{\"ok\":{\"path\":\"/tmp/a.exe\",\"sha256\":\"00\"}}\n");
  EXPECT_EQ(r.err,
            "pelmo://installer-download-progress {\"phase\":\"download\"}\n"
            "pelmo://installer-download-progress {\"phase\":\"verify\"}\n");
}

// A stay of 0 seconds still prints the answer unchanged and exits with 0.
TEST(PelmoInvoke, StayKeepsTheProcessAfterTheAnswer) {
  const auto r = run({"--stay", "0", "launch_codex"}, fake_table());
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "{\"err\":\"Command launch_codex not found\"}\n");
}

// The cases are: no command, malformed JSON arguments, a third positional argument, --stay with no
// value, a non-numeric stay, a negative stay, and a valid stay with no command.
TEST(PelmoInvoke, UnusableToolArgumentsExitWithTwo) {
  const std::vector<std::vector<std::string>> cases = {
      {}, {"launch_codex", "{bad"}, {"a", "{}", "{}"}, {"--stay"}, {"--stay", "x", "launch_codex"},
      {"--stay", "-1", "launch_codex"}, {"--stay", "2"}};
  for (const auto& args : cases) {
    const auto r = run(args, fake_table());
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("usage: pelmo-invoke [--stay <seconds>] <command> [<json arguments>]"), std::string::npos);
  }
}

}  // namespace
}  // namespace pelmo::tools
