#include "support/text.hpp"

#include <gtest/gtest.h>

namespace pelmo::text {
namespace {

TEST(Trim, RemovesUnicodeWhiteSpaceOnlyAtTheEnds) {
  struct Case {
    std::string_view input, expected;
  };
  const Case cases[] = {
      {"", ""},
      {"  a b  ", "a b"},
      {"\t\r\n\v\fx\x0B", "x"},
      {"\u3000账号\u3000", "账号"},
      {"\u00A0\u2028\u205Fy\u0085", "y"},
      {"\u200Bz", "\u200Bz"},  // zero-width space is not White_Space
      {" \xFF ", "\xFF"},      // invalid bytes are kept
      {"   ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(trim(c.input), c.expected) << c.input;
}

TEST(Utf8, ValidationAndLossyDecoding) {
  EXPECT_TRUE(is_valid_utf8("plain 文字 \U0001F600"));
  EXPECT_FALSE(is_valid_utf8("\xC0\x80"));      // overlong
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));  // surrogate
  EXPECT_FALSE(is_valid_utf8("\xF4\x90\x80\x80"));
  EXPECT_EQ(decode_utf8_lossy("a\xE2\x82z"), "a\uFFFDz");  // one maximal subpart, one U+FFFD
  EXPECT_EQ(decode_utf8_lossy("\xFF\xFE"), "\uFFFD\uFFFD");
  EXPECT_EQ(decode_utf8_lossy("ok"), "ok");
}

TEST(Utf16, LengthAndRoundTrip) {
  EXPECT_EQ(utf16_length("abc"), 3u);
  EXPECT_EQ(utf16_length("文"), 1u);
  EXPECT_EQ(utf16_length("\U0001F600"), 2u);
  const std::string sample = "a文\U0001F600";
  EXPECT_EQ(from_utf16(to_utf16(sample)), sample);
  const std::u16string lone = {u'a', char16_t(0xD800), u'b'};
  EXPECT_EQ(from_utf16(lone), std::nullopt);
  EXPECT_EQ(from_utf16_lossy(lone), "a\uFFFDb");
}

}  // namespace
}  // namespace pelmo::text
