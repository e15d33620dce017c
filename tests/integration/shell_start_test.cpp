// The program's start when the window system cannot be reached: a fatal failure before any window.
#include <gtest/gtest.h>

#include "testkit/child_process.hpp"

namespace pelmo {
namespace {

TEST(ShellStart, WithoutADisplayEndsWith101AndTheFatalLine) {
  auto result = testkit::run_child({PELMO_ASSISTANT_PATH}, {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}});
  EXPECT_EQ(result.exit_code, 101);
  EXPECT_TRUE(result.err.starts_with("error while running Pelmo assistant: ")) << result.err;
  EXPECT_TRUE(result.err.ends_with("\n")) << result.err;
  EXPECT_EQ(result.out, "");
}

}  // namespace
}  // namespace pelmo
