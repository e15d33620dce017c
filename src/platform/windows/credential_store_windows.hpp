// Credential store backend on the Windows Credential Manager.
#pragma once

#include <string>

namespace pelmo::platform {

// The text a failed Credential Manager call reports, for a Windows error code other than ERROR_NOT_FOUND.
std::string credential_error_text(unsigned long code);

}  // namespace pelmo::platform
