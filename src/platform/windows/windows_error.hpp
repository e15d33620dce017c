// The system's message for a Windows error code, in the form every error text of ours uses:
// "<message> (os error <code>)".
#pragma once

#include <string>

namespace pelmo::platform {

std::string windows_error_text(unsigned long code);

}  // namespace pelmo::platform
