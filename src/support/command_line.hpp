// Quoting of arguments for a Windows command line, as CommandLineToArgvW and the C runtime read it back.
#pragma once

#include <string>
#include <string_view>

namespace pelmo::text {

// An empty text becomes "". A text without white space and double quotes stays unchanged. Anything
// else is wrapped in double quotes; backslashes before a double quote or the closing quote are doubled,
// and each double quote is escaped with a backslash.
std::string quote_windows_arg(std::string_view arg);

}  // namespace pelmo::text
