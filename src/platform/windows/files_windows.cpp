#include "platform/files.hpp"

#include <windows.h>

#include <algorithm>

#include "support/os_error.hpp"

namespace pelmo::platform {
namespace {

namespace fs = std::filesystem;

constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

class Handle {
 public:
  explicit Handle(HANDLE handle) : handle_(handle) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (valid()) CloseHandle(handle_);
  }
  bool valid() const { return handle_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_;
};

std::unexpected<std::string> last_error() { return std::unexpected(last_windows_error_text()); }

std::expected<void, std::string> write_all(HANDLE handle, std::string_view contents) {
  while (!contents.empty()) {
    DWORD written = 0;
    const auto chunk = static_cast<DWORD>(std::min<std::size_t>(contents.size(), 1u << 30));
    if (!WriteFile(handle, contents.data(), chunk, &written, nullptr)) return last_error();
    contents.remove_prefix(written);
  }
  return {};
}

bool is_folder(const fs::path& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

}  // namespace

std::expected<std::string, std::string> read_file_bytes(const fs::path& path) {
  Handle file(CreateFileW(path.c_str(), GENERIC_READ, share_all, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return last_error();
  std::string out;
  char buffer[8192];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(file.get(), buffer, sizeof buffer, &n, nullptr)) return last_error();
    if (n == 0) return out;
    out.append(buffer, n);
  }
}

std::expected<void, std::string> write_file(const fs::path& path, std::string_view contents) {
  // Opened and then truncated rather than created anew: creating over a hidden or system file
  // is refused, and the file keeps its attributes this way.
  Handle file(CreateFileW(path.c_str(), GENERIC_WRITE, share_all, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return last_error();
  if (!SetEndOfFile(file.get())) return last_error();
  return write_all(file.get(), contents);
}

std::expected<void, std::string> append_file(const fs::path& path, std::string_view contents) {
  Handle file(CreateFileW(path.c_str(), FILE_APPEND_DATA, share_all, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return last_error();
  return write_all(file.get(), contents);
}

std::expected<void, std::string> copy_file_replacing(const fs::path& from, const fs::path& to) {
  // CopyFileW carries the attributes (read-only, hidden) over with the contents.
  if (!CopyFileW(from.c_str(), to.c_str(), FALSE)) return last_error();
  return {};
}

std::expected<void, std::string> create_folders(const fs::path& path) {
  if (path.empty() || is_folder(path)) return {};
  const fs::path parent = path.parent_path();
  if (!parent.empty() && parent != path) {
    if (auto made = create_folders(parent); !made) return made;
  }
  if (!CreateDirectoryW(path.c_str(), nullptr)) {
    const DWORD error = GetLastError();
    if (error == ERROR_ALREADY_EXISTS && is_folder(path)) return {};
    return std::unexpected(windows_error_text(error));
  }
  return {};
}

std::expected<void, std::string> remove_file(const fs::path& path) {
  if (DeleteFileW(path.c_str())) return {};
  DWORD error = GetLastError();
  // Windows refuses to delete a read-only file. A backup copied from a read-only config.toml is
  // read-only too, and the prune would then fail on every later run: the attribute is cleared first.
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (error == ERROR_ACCESS_DENIED && attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) &&
      SetFileAttributesW(path.c_str(), attributes & ~DWORD{FILE_ATTRIBUTE_READONLY})) {
    if (DeleteFileW(path.c_str())) return {};
    error = GetLastError();
    SetFileAttributesW(path.c_str(), attributes);
  }
  return std::unexpected(windows_error_text(error));
}

std::expected<void, std::string> remove_tree(const fs::path& folder) {
  const DWORD attributes = GetFileAttributesW(folder.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return last_error();
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return remove_file(folder);
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    WIN32_FIND_DATAW entry;
    const HANDLE find = FindFirstFileW((folder / L"*").c_str(), &entry);
    if (find == INVALID_HANDLE_VALUE) return last_error();
    std::expected<void, std::string> result;
    do {
      const std::wstring name = entry.cFileName;
      if (name == L"." || name == L"..") continue;
      const fs::path child = folder / name;
      const bool folder_link = (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
                               (entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
      if (folder_link) {
        if (!RemoveDirectoryW(child.c_str())) result = last_error();
      } else if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        result = remove_tree(child);
      } else {
        result = remove_file(child);
      }
    } while (result && FindNextFileW(find, &entry));
    const DWORD error = result ? GetLastError() : ERROR_SUCCESS;
    FindClose(find);
    if (!result) return result;
    if (error != ERROR_NO_MORE_FILES) return std::unexpected(windows_error_text(error));
  }
  if (!RemoveDirectoryW(folder.c_str())) return last_error();
  return {};
}

std::expected<void, std::string> rename_file(const fs::path& from, const fs::path& to) {
  if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) return last_error();
  return {};
}

}  // namespace pelmo::platform
