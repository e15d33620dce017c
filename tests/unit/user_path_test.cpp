/*
 * Table-driven test of resolve_user_path: each case sets HOME and USERPROFILE through scoped
 * overrides, resolves one raw string, and checks either the resulting path text or the exact error
 * text. The cases pin several rules. Surrounding whitespace, non-ASCII spaces included, is
 * trimmed. Only a leading "~/" or an exact-case "%USERPROFILE%" followed by a separator is
 * expanded. Unset, empty and non-Unicode variables each have a set outcome. A rest that is itself
 * absolute replaces the directory.
 */
#include <gtest/gtest.h>

#include "support/user_path.hpp"
#include "testkit/fake_programs.hpp"

namespace pelmo {
namespace {

using Env = std::optional<std::string>;

TEST(ResolveUserPath, ExpandsOnlyTheLeadingForms) {
  struct Case {
    std::string_view raw;
    Env home, profile;
    std::string expected;  // a path, or the error text
    bool error = false;
  };
  // A "~/" rest falls back to USERPROFILE when HOME is unset or not Unicode, but "%USERPROFILE%"
  // never falls back to HOME. Bare "~", "~\\", "~user" and the lower-case form expect their raw
  // text back unchanged.
  const Case cases[] = {
      {"  ~/.codex \t", "/home/u", "/profile", "/home/u/.codex"},
      {"\u3000~/.codex/skills\u00A0", "/home/u", std::nullopt, "/home/u/.codex/skills"},
      {"~/", "/home/u", "/profile", "/home/u/"},
      {"~/", "/home/u/", "/profile", "/home/u/"},
      {"~/Pelmo Workspace", std::nullopt, "/profile", "/profile/Pelmo Workspace"},
      {"~/x", std::nullopt, std::nullopt, "home directory is not available", true},
      {"~/x", "\xFF", "/profile", "/profile/x"},  // HOME that is not Unicode falls back
      {"~/x", "", "/profile", "x"},               // set but empty is used unchanged
      {"~/", "", std::nullopt, ""},
      {"~//etc/abs", "/home/u", std::nullopt, "/etc/abs"},  // an absolute rest replaces the directory
      {"~", "/home/u", "/profile", "~"},
      {"~\\.codex", "/home/u", "/profile", "~\\.codex"},
      {"~user/x", "/home/u", "/profile", "~user/x"},
      {"%USERPROFILE%\\", "/home/u", "/profile", "/profile/"},
      {"%USERPROFILE%/.codex", "/home/u", "/profile", "/profile/.codex"},
      {"%USERPROFILE%\\.codex", "/home/u", "/profile", "/profile/.codex"},
      {"%USERPROFILE%", "/home/u", "/profile", "%USERPROFILE%"},
      {"%userprofile%/.codex", "/home/u", "/profile", "%userprofile%/.codex"},
      {"%USERPROFILE%/x", "/home/u", std::nullopt, "user profile directory is not available", true},
      {"%USERPROFILE%/x", "/home/u", "\xC0\x80", "user profile directory is not available", true},
      {" %USERPROFILE%/x", "/home/u", "/p", "/p/x"},
      {"C:\\Users\\a\\%HOME%\\..\\.\\x", "/home/u", "/profile", "C:\\Users\\a\\%HOME%\\..\\.\\x"},
      {"relative/./../path", "/home/u", "/profile", "relative/./../path"},
      {" \t\u2003\n", "/home/u", "/profile", "path is required", true},
      {"", "/home/u", "/profile", "path is required", true},
  };
  for (const auto& c : cases) {
    // Both overrides live inside the loop body, so each case's variables are restored before the
    // next case sets its own; std::nullopt stands for an unset variable.
    pelmo::testkit::ScopedEnv home("HOME", c.home);
    pelmo::testkit::ScopedEnv profile("USERPROFILE", c.profile);
    const auto r = resolve_user_path(c.raw);
    if (c.error) {
      ASSERT_FALSE(r.has_value()) << c.raw;
      EXPECT_EQ(r.error(), c.expected) << c.raw;
    } else {
      // has_value is asserted before r->string() is read, and gtest evaluates the streamed
      // r.error() only when the assertion fails, that is, only when r holds an error.
      ASSERT_TRUE(r.has_value()) << c.raw << ": " << r.error();
      EXPECT_EQ(r->string(), c.expected) << c.raw;
    }
  }
}

}  // namespace
}  // namespace pelmo
