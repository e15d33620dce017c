// The process environment as text.
#pragma once

#include <optional>
#include <string>

namespace pelmo::platform {

// The variable's value as UTF-8 when it is set and valid Unicode (an empty value is a value).
// On Windows the value is read in UTF-16, so an unpaired surrogate is not valid Unicode.
std::optional<std::string> environment_text(const char* name);

}  // namespace pelmo::platform
