// The built pelmo-invoke program, as later suites drive it.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "lib.hpp"
#include "testkit/child_process.hpp"

namespace {

// Prepends the built program's path; the child runs with no extra environment entries.
pelmo::testkit::ChildResult invoke(std::vector<std::string> args) {
  args.insert(args.begin(), PELMO_INVOKE_PATH);
  return pelmo::testkit::run_child(args);
}

// Looks the command up in the registered table, so the next test expects the right answer whether
// or not this build wires load_assistant_session.
bool wired(std::string_view name) {
  const auto table = pelmo::command_table();
  return std::any_of(table.begin(), table.end(), [&](const auto& row) { return row.name == name; });
}

TEST(PelmoInvokeProgram, RejectsUnknownCommandsAndExitsZero) {
  const auto r = invoke({"no_such_command"});
  EXPECT_EQ(r.exit_code, 0);
  // An unknown command is still a normal exit: the error goes as JSON on standard output, and
  // standard error stays empty.
  EXPECT_EQ(r.out, "{\"err\":\"Command no_such_command not found\"}\n");
  EXPECT_EQ(r.err, "");
}

TEST(PelmoInvokeProgram, LoadSessionWithEmptyArguments) {
  const auto r = invoke({"load_assistant_session", "{}"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, wired("load_assistant_session")
                       ? "{\"err\":\"invalid args `account` for command `load_assistant_session`: command "
                         "load_assistant_session missing required key account\"}\n"
                       : "{\"err\":\"Command load_assistant_session not found\"}\n");
}

TEST(PelmoInvokeProgram, UnusableArgumentsExitWithTwo) {
  // No command at all, or arguments that are not JSON, end with exit code 2 and nothing on
  // standard output.
  EXPECT_EQ(invoke({}).exit_code, 2);
  const auto bad = invoke({"launch_codex", "{"});
  EXPECT_EQ(bad.exit_code, 2);
  EXPECT_EQ(bad.out, "");
}

}  // namespace
