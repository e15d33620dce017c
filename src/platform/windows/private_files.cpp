// Private folders and whole-file writes on Windows. The user's profile and temporary folder are
// private to the user already; what is checked here is that no link stands in a folder's or a
// file's place.
#include "platform/private_files.hpp"

#include <windows.h>

#include <atomic>
#include <utility>

#include "support/os_error.hpp"
#include "support/text.hpp"

namespace pelmo::platform {
namespace {

// Reads the calling thread's last error, so it must be called right after the failing call.
std::string last_error_text() { return windows_error_text(GetLastError()); }

bool is_link(DWORD attributes) {
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

std::expected<void, std::string> write_all(HANDLE handle, std::string_view bytes) {
  while (!bytes.empty()) {
    // 0x40000000 is 2^30; WriteFile takes a DWORD length, so longer contents are written in
    // pieces, each advancing by what was actually written.
    const DWORD chunk = bytes.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(bytes.size());
    DWORD written = 0;
    if (!WriteFile(handle, bytes.data(), chunk, &written, nullptr)) return std::unexpected(last_error_text());
    bytes.remove_prefix(written);
  }
  return {};
}

}  // namespace

// An existing folder is accepted. The link check comes first because a link to a folder also has
// the directory bit; a file in the folder's place is refused.
std::expected<void, std::string> ensure_private_folder(const std::filesystem::path& folder) {
  if (!CreateDirectoryW(folder.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
    return std::unexpected(last_error_text());
  }
  const DWORD attributes = GetFileAttributesW(folder.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return std::unexpected(last_error_text());
  const std::string name = text::path_text(folder);
  if (is_link(attributes)) return std::unexpected("refused the folder " + name + ": a symbolic link is in its place");
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return std::unexpected("refused the folder " + name + ": it is not a folder");
  return {};
}

std::expected<void, std::string> write_file_atomically(const std::filesystem::path& path, std::string_view contents,
                                                       FileAccess access) {
  // The process id and a counter shared by all calls make the name unique. In process 4242, the
  // first write of config.toml uses ".config.toml.pelmo-4242-0".
  static std::atomic<unsigned> counter{0};
  std::filesystem::path temporary = path;
  temporary.replace_filename(L"." + path.filename().wstring() + L".pelmo-" + std::to_wstring(GetCurrentProcessId()) +
                             L"-" + std::to_wstring(counter++));
  // CREATE_NEW fails if the name exists, and share mode 0 keeps others out while the temporary is
  // written.
  HANDLE handle = CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return std::unexpected(last_error_text());
  auto written = write_all(handle, contents);
  if (written && !FlushFileBuffers(handle)) written = std::unexpected(last_error_text());
  // The handle is closed before the rename, since a file opened with no sharing cannot be renamed
  // while it is open.
  CloseHandle(handle);
  // The file that replaces it keeps its attributes: a hidden file stays hidden.
  constexpr DWORD kept_attributes =
      FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
  const DWORD existing = GetFileAttributesW(path.c_str());
  // Copies attributes only when access is FileAccess::kept and the old file has one of them, so a
  // hidden target stays hidden.
  if (written && access == FileAccess::kept && existing != INVALID_FILE_ATTRIBUTES && (existing & kept_attributes) != 0 &&
      !SetFileAttributesW(temporary.c_str(), existing & kept_attributes)) {
    written = std::unexpected(last_error_text());
  }
  if (written && !MoveFileExW(temporary.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    written = std::unexpected(last_error_text());
  }
  if (!written) {
    // The attributes are cleared first so a read-only temporary does not block its own deletion.
    SetFileAttributesW(temporary.c_str(), FILE_ATTRIBUTE_NORMAL);
    DeleteFileW(temporary.c_str());
  }
  return written;
}

std::expected<WritableFile, std::string> WritableFile::open_no_follow(const std::filesystem::path& path, Mode mode) {
  const auto link_refused = [&path] {
    return std::unexpected("refused the file " + text::path_text(path) + ": a symbolic link is in its place");
  };
  // The link is checked by name first, then opened without following, then checked again through
  // the handle.
  if (is_link(GetFileAttributesW(path.c_str()))) return link_refused();
  const DWORD access = mode == Mode::append ? FILE_APPEND_DATA : GENERIC_WRITE;
  HANDLE handle = CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              mode == Mode::append ? OPEN_ALWAYS : CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return std::unexpected(last_error_text());
  BY_HANDLE_FILE_INFORMATION information{};
  // A link put in place between the check and the open is opened as the link itself and caught
  // here; the handle is closed before refusing.
  if (GetFileInformationByHandle(handle, &information) && is_link(information.dwFileAttributes)) {
    CloseHandle(handle);
    return link_refused();
  }
  return WritableFile(reinterpret_cast<std::intptr_t>(handle));
}

std::expected<void, std::string> WritableFile::write(std::string_view bytes) {
  return write_all(reinterpret_cast<HANDLE>(handle_), bytes);
}

std::expected<void, std::string> WritableFile::close() {
  // handle_ is set to -1 before CloseHandle, so a second close does nothing even when the first
  // one failed.
  if (handle_ == -1) return {};
  HANDLE handle = reinterpret_cast<HANDLE>(std::exchange(handle_, -1));
  if (!CloseHandle(handle)) return std::unexpected(last_error_text());
  return {};
}

}  // namespace pelmo::platform
