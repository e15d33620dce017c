#include "platform/environment.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <cstdlib>
#endif

#include "support/text.hpp"

namespace pelmo::platform {

std::optional<std::string> environment_text(const char* name) {
#ifdef _WIN32
  const std::u16string wide_name = text::to_utf16(name);
  const auto* key = reinterpret_cast<const wchar_t*>(wide_name.c_str());
  SetLastError(ERROR_SUCCESS);
  const DWORD needed = GetEnvironmentVariableW(key, nullptr, 0);
  // An empty value reports 1 (room for the terminator) without an error; an unset one fails.
  if (needed == 0) return std::nullopt;
  std::wstring value(needed, L'\0');
  const DWORD length = GetEnvironmentVariableW(key, value.data(), needed);
  if (length >= needed) return std::nullopt;  // changed meanwhile
  value.resize(length);
  return text::from_utf16(std::u16string_view(reinterpret_cast<const char16_t*>(value.data()), value.size()));
#else
  const char* value = std::getenv(name);
  if (value == nullptr || !text::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
#endif
}

}  // namespace pelmo::platform
