// The UTF-16 conversions the Windows backends rely on, checked with the Windows toolchain.
#include "support/text.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace pelmo::text {
namespace {

TEST(WindowsText, WidePathsBecomeUtf8WithReplacementForLoneSurrogates) {
  const std::wstring wide = {L'C', L':', L'\\', wchar_t(0x6587), wchar_t(0xDC00)};
  EXPECT_EQ(path_text(std::filesystem::path(wide)), "C:\\文\uFFFD");
}

}  // namespace
}  // namespace pelmo::text
