// The built pelmo-invoke program, as later suites drive it.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>

#include "lib.hpp"
#include "testkit/scoped_env.hpp"

namespace {

struct Result {
  int code;
  std::string out, err;
};

std::string shell_quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

Result invoke(const std::vector<std::string>& args) {
  testkit::TempDir dir;
  std::string command = shell_quote(PELMO_INVOKE_PATH);
  for (const auto& a : args) command += " " + shell_quote(a);
  command += " >" + shell_quote((dir.path() / "out").string()) + " 2>" + shell_quote((dir.path() / "err").string());
  const int status = std::system(command.c_str());
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, testkit::read_file(dir.path() / "out"),
          testkit::read_file(dir.path() / "err")};
}

bool wired(std::string_view name) {
  const auto table = pelmo::command_table();
  return std::any_of(table.begin(), table.end(), [&](const auto& row) { return row.name == name; });
}

TEST(PelmoInvokeProgram, RejectsUnknownCommandsAndExitsZero) {
  const auto r = invoke({"no_such_command"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "{\"err\":\"Command no_such_command not found\"}\n");
  EXPECT_EQ(r.err, "");
}

TEST(PelmoInvokeProgram, LoadSessionWithEmptyArguments) {
  const auto r = invoke({"load_assistant_session", "{}"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, wired("load_assistant_session")
                       ? "{\"err\":\"invalid args `account` for command `load_assistant_session`: command "
                         "load_assistant_session missing required key account\"}\n"
                       : "{\"err\":\"Command load_assistant_session not found\"}\n");
}

TEST(PelmoInvokeProgram, UnusableArgumentsExitWithTwo) {
  EXPECT_EQ(invoke({}).code, 2);
  const auto bad = invoke({"launch_codex", "{"});
  EXPECT_EQ(bad.code, 2);
  EXPECT_EQ(bad.out, "");
}

}  // namespace
