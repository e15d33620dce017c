/*
 * Reads environment variables as UTF-8 text and resolves the user's temporary folder from them.
 * Windows reads each variable through the wide API and converts it; elsewhere getenv's bytes are
 * kept only when they are valid UTF-8. The temporary-folder path is resolved first and only then
 * opened and checked by Folder::open_unreplaceable, so a failure to resolve stops before anything
 * is opened.
 */
#include "platform/environment.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>
#endif

#include <utility>

#include "support/os_error.hpp"
#include "support/text.hpp"

namespace pelmo::platform {

namespace {

std::expected<std::filesystem::path, std::string> system_temporary_folder() {
  std::error_code error;
  auto folder = std::filesystem::temp_directory_path(error);
  if (error) return std::unexpected(os_error_text(error));
  return folder;
}

#ifndef _WIN32
// A folder named by a variable; a relative or empty value names none (as the XDG folders are read).
std::optional<std::filesystem::path> absolute_folder(const char* value) {
  if (value == nullptr) return std::nullopt;
  std::filesystem::path folder(value);
  if (!folder.is_absolute()) return std::nullopt;
  return folder;
}

std::optional<std::filesystem::path> home_folder() {
  // HOME wins when absolute; otherwise the password entry of the effective user supplies the home
  // folder.
  if (auto home = absolute_folder(std::getenv("HOME"))) return home;
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  // A nonzero result is an error, such as the 16384-byte buffer being too small for the entry's
  // strings; a null `found` means no entry exists.
  if (getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
    return std::nullopt;
  }
  return absolute_folder(found->pw_dir);
}

std::expected<std::filesystem::path, std::string> users_own_folder() {
  std::optional<std::filesystem::path> folder = absolute_folder(std::getenv("XDG_RUNTIME_DIR"));
  if (!folder) folder = absolute_folder(std::getenv("XDG_CACHE_HOME"));
  if (!folder) {
    if (auto home = home_folder()) folder = *home / ".cache";
  }
  if (!folder) return std::unexpected(std::string("no folder of the user's own for temporary files"));
  std::error_code error;
  // Only a folder made here (create_directories returns true) is narrowed to the owner; an
  // existing one keeps its permissions.
  if (std::filesystem::create_directories(*folder, error)) {
    std::filesystem::permissions(*folder, std::filesystem::perms::owner_all, error);
  }
  // A failure of either call is reported here.
  if (error) return std::unexpected(os_error_text(error));
  return *folder;
}
#endif

}  // namespace

std::optional<std::string> environment_text(const char* name) {
#ifdef _WIN32
  const std::u16string wide_name = text::to_utf16(name);
  const auto* key = reinterpret_cast<const wchar_t*>(wide_name.c_str());
  SetLastError(ERROR_SUCCESS);
  // With no buffer the call answers the size including the terminator, for example 4 for "abc".
  const DWORD needed = GetEnvironmentVariableW(key, nullptr, 0);
  // An empty value reports 1 (room for the terminator) without an error; an unset one fails.
  if (needed == 0) return std::nullopt;
  std::wstring value(needed, L'\0');
  const DWORD length = GetEnvironmentVariableW(key, value.data(), needed);
  if (length >= needed) return std::nullopt;  // changed meanwhile
  // A successful call returns the length without the terminator, which is cut off here.
  value.resize(length);
  return text::from_utf16(std::u16string_view(reinterpret_cast<const char16_t*>(value.data()), value.size()));
#else
  const char* value = std::getenv(name);
  if (value == nullptr || !text::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
#endif
}

std::expected<std::filesystem::path, std::string> user_temporary_folder() {
#ifdef _WIN32
  return system_temporary_folder();
#else
  // The standard library reads TMPDIR first and checks that it is a folder.
  if (std::getenv("TMPDIR") != nullptr) return system_temporary_folder();
  return users_own_folder();
#endif
}

std::expected<Folder, std::string> open_user_temporary_folder() {
  auto folder = user_temporary_folder();
  if (!folder) return std::unexpected(std::move(folder.error()));
  return Folder::open_unreplaceable(*folder);
}

}  // namespace pelmo::platform
