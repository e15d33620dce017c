/*
 * Builds the display text for an operating system error, always ending in " (os error <code>)". On
 * Windows, a system-category code is looked up with FormatMessageW, and the UTF-16 text is
 * converted lossily to UTF-8 and trimmed. Other errors, and every error elsewhere, use
 * std::error_code's own message.
 */
#include "support/os_error.hpp"

#ifdef _WIN32
#include <windows.h>

#include "support/text.hpp"
#endif

namespace pelmo {

#ifdef _WIN32
std::string windows_error_text(unsigned long code) {
  wchar_t* buffer = nullptr;
  // FormatMessageW allocates the buffer itself (freed with LocalFree below) and returns its length
  // in UTF-16 units, or 0 on failure, which leaves the message empty.
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
      reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string message;
  if (length != 0 && buffer != nullptr) {
    message = text::from_utf16_lossy(std::u16string_view(reinterpret_cast<const char16_t*>(buffer), length));
    LocalFree(buffer);
  }
  // The system's messages end with a line break.
  message = std::string(text::trim(message));
  // An unknown code or a failed lookup still yields text, e.g. "Unknown error (os error 1234)".
  if (message.empty()) message = "Unknown error";
  return message + " (os error " + std::to_string(code) + ")";
}

std::string last_windows_error_text() { return windows_error_text(GetLastError()); }
#endif

std::string os_error_text(const std::error_code& error) {
#ifdef _WIN32
  // The library reports Windows failures in the system category with their Windows code.
  if (error.category() == std::system_category()) return windows_error_text(static_cast<unsigned long>(error.value()));
#endif
  return error.message() + " (os error " + std::to_string(error.value()) + ")";
}

std::string os_error_text_from_errno(int error_number) {
  return os_error_text(std::error_code(error_number, std::system_category()));
}

}  // namespace pelmo
