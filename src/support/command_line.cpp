/*
 * Quotes one argument for a Windows command line. needs_quotes looks for a double quote or Unicode
 * white space, and quote_windows_arg escapes backslashes by where they stand.
 */
#include "support/command_line.hpp"

#include "support/text.hpp"

namespace pelmo::text {
namespace {

bool needs_quotes(std::string_view arg) {
  std::size_t pos = 0;
  while (pos < arg.size()) {
    if (arg[pos] == '"') return true;
    const auto c = next_utf8(arg, pos);
    if (c && is_unicode_white_space(*c)) return true;
  }
  return false;
}

}  // namespace

std::string quote_windows_arg(std::string_view arg) {
  if (arg.empty()) return "\"\"";
  if (!needs_quotes(arg)) return std::string(arg);
  std::string quoted = "\"";
  std::size_t backslashes = 0;
  for (const char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      // For example, a\"b becomes "a\\\"b": the one backslash before a quote turns into three, two
      // for itself and one for the quote. A trailing backslash is doubled before the closing
      // quote.
      quoted.append(2 * backslashes + 1, '\\');
    } else {
      quoted.append(backslashes, '\\');
    }
    backslashes = 0;
    quoted.push_back(c);
  }
  quoted.append(2 * backslashes, '\\');
  quoted.push_back('"');
  return quoted;
}

}  // namespace pelmo::text
