// The operating system's description of an error, as every command hands it on:
// its message text followed by " (os error <code>)".
#pragma once

#include <string>
#include <system_error>

namespace pelmo {

std::string os_error_text(const std::error_code& error);

// For the error in errno (or the given number) of the last failed system call.
std::string os_error_text_from_errno(int error_number);

#ifdef _WIN32
// For a Windows error code (GetLastError): the system's message for it.
std::string windows_error_text(unsigned long code);
std::string last_windows_error_text();
#endif

}  // namespace pelmo
