/*
 * Turns a Windows error code into the system's own message for it, trimmed of surrounding
 * whitespace, with "Unknown error" when the system has no text, and with the numeric code
 * appended.
 */
#include "platform/windows/windows_error.hpp"

#include <windows.h>

#include "support/text.hpp"

namespace pelmo::platform {

std::string windows_error_text(unsigned long code) {
  wchar_t* buffer = nullptr;
  // FormatMessageW allocates the buffer itself, so it is freed with LocalFree; language 0 lets the
  // system choose the message language.
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
      reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string message;
  if (length != 0 && buffer != nullptr) {
    message = text::from_utf16_lossy(std::u16string_view(reinterpret_cast<const char16_t*>(buffer), length));
    LocalFree(buffer);
  }
  message = std::string(text::trim(message));
  if (message.empty()) message = "Unknown error";
  return message + " (os error " + std::to_string(code) + ")";
}

}  // namespace pelmo::platform
