// File work on Windows. The user's profile and temporary folder are private to the user already;
// what the private folders and the no-follow opens check is that no link stands in a folder's or a
// file's place.
#include "platform/files.hpp"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <utility>

#include "support/os_error.hpp"
#include "support/text.hpp"

namespace pelmo::platform {
namespace {

namespace fs = std::filesystem;

// Lets other openers read, write and delete, so an open here does not fail because another process
// holds the file, and others can still rename or delete it while it is open.
constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Owns one HANDLE and closes it when destroyed, unless release() has handed it on.
// INVALID_HANDLE_VALUE means "none", the value CreateFileW returns on failure, so a failed open
// can be wrapped and then tested with valid().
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
  HANDLE release() { return std::exchange(handle_, INVALID_HANDLE_VALUE); }

 private:
  HANDLE handle_;
};

// Reads the calling thread's last error, so it must run right after the failing call and before
// any other API call can change that error.
std::unexpected<std::string> last_error() { return std::unexpected(last_windows_error_text()); }

// For example, refused("folder", p, link_in_place) gives "refused the folder <p>: a symbolic link
// is in its place".
std::string refused(std::string_view what, const fs::path& path, std::string_view why) {
  return "refused the " + std::string(what) + " " + text::path_text(path) + ": " + std::string(why);
}

constexpr std::string_view link_in_place = "a symbolic link is in its place";

// WriteFile takes a DWORD length, so each call writes at most 2^30 bytes. A partial write advances
// only by what was written, and the loop goes on until nothing is left. Empty contents write
// nothing.
std::expected<void, std::string> write_all(HANDLE handle, std::string_view contents) {
  while (!contents.empty()) {
    DWORD written = 0;
    const auto chunk = static_cast<DWORD>(std::min<std::size_t>(contents.size(), 1u << 30));
    if (!WriteFile(handle, contents.data(), chunk, &written, nullptr)) return last_error();
    contents.remove_prefix(written);
  }
  return {};
}

// True only for an existing folder; a missing path or a failed query gives false.
bool is_folder(const fs::path& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// A reparse point counts as a link. INVALID_FILE_ATTRIBUTES, as for a missing name, counts as no
// link, so a check on a name that does not exist yet lets the caller go ahead.
bool is_link(DWORD attributes) {
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// A name beside `path` that this process alone uses: "." and its name, ".pelmo-", the process
// id and a counter.
fs::path temporary_beside(const fs::path& path) {
  // One counter is shared by every call in the process, and it is atomic so two threads never draw
  // the same number. In process 4242, the first call for config.toml gives
  // ".config.toml.pelmo-4242-0".
  static std::atomic<unsigned> counter{0};
  fs::path temporary = path;
  temporary.replace_filename(L"." + path.filename().wstring() + L".pelmo-" + std::to_wstring(GetCurrentProcessId()) +
                             L"-" + std::to_wstring(counter++));
  return temporary;
}

// Clears the attributes first so a read-only copy does not block the delete. Results are ignored
// because this only tidies up after an error that is already being reported.
void discard(const fs::path& temporary) {
  SetFileAttributesW(temporary.c_str(), FILE_ATTRIBUTE_NORMAL);
  DeleteFileW(temporary.c_str());
}

}  // namespace

std::expected<void, std::string> write_file(const fs::path& path, std::string_view contents) {
  // Opened and then truncated rather than created anew: creating over a hidden or system file
  // is refused, and the file keeps its attributes this way.
  Handle file(CreateFileW(path.c_str(), GENERIC_WRITE, share_all, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return last_error();
  // The handle is at offset 0 right after opening, so this empties the file; without it, old bytes
  // beyond the new contents would remain.
  if (!SetEndOfFile(file.get())) return last_error();
  return write_all(file.get(), contents);
}

std::expected<void, std::string> copy_file_replacing(const fs::path& from, const fs::path& to) {
  // CopyFileW carries the attributes (read-only, hidden) over with the contents.
  if (!CopyFileW(from.c_str(), to.c_str(), FALSE)) return last_error();
  return {};
}

// Copies to a fresh name beside `to`, flushes that copy, then renames it over `to`, so `to` holds
// either its old contents or the whole new copy. TRUE makes the copy fail rather than overwrite if
// the temporary name already exists.
std::expected<void, std::string> copy_file_atomically(const fs::path& from, const fs::path& to) {
  const fs::path temporary = temporary_beside(to);
  if (!CopyFileW(from.c_str(), temporary.c_str(), TRUE)) {
    const DWORD error = GetLastError();
    discard(temporary);  // CopyFileW may leave a part of the copy behind
    // The error is saved before discard, whose own calls can change the last error.
    return std::unexpected(windows_error_text(error));
  }
  std::expected<void, std::string> copied;
  // Opened for writing only to flush it, which a read-only copy allows only while it is not.
  const DWORD attributes = GetFileAttributesW(temporary.c_str());
  const bool read_only = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0;
  // The result of clearing is not checked; if the attribute stays, the write open below fails and
  // reports the error.
  if (read_only) SetFileAttributesW(temporary.c_str(), attributes & ~DWORD{FILE_ATTRIBUTE_READONLY});
  {
    Handle file(CreateFileW(temporary.c_str(), GENERIC_WRITE, share_all, nullptr, OPEN_EXISTING, 0, nullptr));
    if (!file.valid() || !FlushFileBuffers(file.get())) copied = last_error();
  }
  // Set back as the source has them (not as read from the copy: Wine takes a name that begins
  // with "." for a hidden file).
  if (read_only && copied && !SetFileAttributesW(temporary.c_str(), GetFileAttributesW(from.c_str()))) {
    copied = last_error();
  }
  // With MOVEFILE_WRITE_THROUGH, the call returns only after the move has been written to disk.
  if (copied && !MoveFileExW(temporary.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    copied = last_error();
  }
  // On any failure the temporary is removed and `to` is left as it was.
  if (!copied) discard(temporary);
  return copied;
}

// Recurses up to the first folder that exists, then creates each missing folder on the way down.
// For C:\a\b\c where only C:\a exists, it creates b, then c. A root path is its own parent, which
// ends the recursion.
std::expected<void, std::string> create_folders(const fs::path& path) {
  if (path.empty() || is_folder(path)) return {};
  const fs::path parent = path.parent_path();
  if (!parent.empty() && parent != path) {
    if (auto made = create_folders(parent); !made) return made;
  }
  return create_folder(path);
}

// ERROR_ALREADY_EXISTS counts as success only when the name is a folder, e.g. one that another
// process created at the same moment. A file holding the name is reported as an error.
std::expected<void, std::string> create_folder(const fs::path& path) {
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
    // Puts the read-only attribute back when the second delete also fails, so a failed removal
    // leaves the file as it was found.
    SetFileAttributesW(path.c_str(), attributes);
  }
  return std::unexpected(windows_error_text(error));
}

// Removes a file, or a folder and everything under it, depth first. A folder that is a reparse
// point, at the top or inside, is removed as an entry without listing it, so nothing that a link
// leads to is deleted.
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
      // The continue jumps to the loop condition, which fetches the next entry.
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
    // When FindNextFileW ended the loop, its last error separates the end of the listing
    // (ERROR_NO_MORE_FILES) from a failure. It is read before FindClose can change it.
    const DWORD error = result ? GetLastError() : ERROR_SUCCESS;
    FindClose(find);
    if (!result) return result;
    if (error != ERROR_NO_MORE_FILES) return std::unexpected(windows_error_text(error));
  }
  // Runs only after the contents are gone, because RemoveDirectoryW removes empty folders only.
  if (!RemoveDirectoryW(folder.c_str())) return last_error();
  return {};
}

std::expected<void, std::string> rename_file(const fs::path& from, const fs::path& to) {
  // Replaces an existing `to`. Without MOVEFILE_COPY_ALLOWED, a move to another volume fails
  // rather than copying.
  if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) return last_error();
  return {};
}

// Holds only the path, with -1 for the handle. Nothing is opened or checked here, so each later
// call works by path.
std::expected<Folder, std::string> Folder::open_unreplaceable(const fs::path& path) { return Folder(path, -1); }

std::expected<Folder, std::string> Folder::open(const fs::path& path) { return Folder(path, -1); }

// Nothing to close, as no handle is held.
void Folder::close() {}

// When fresh is set and the name already exists, returns an empty optional so the caller knows the
// folder was not newly made. The link check comes before the folder check because a link to a
// folder also carries the directory bit.
std::expected<std::optional<Folder>, std::string> Folder::make_private_folder(const fs::path& name, bool fresh) const {
  const fs::path folder = path_ / name;
  if (!CreateDirectoryW(folder.c_str(), nullptr)) {
    if (GetLastError() != ERROR_ALREADY_EXISTS) return last_error();
    if (fresh) return std::optional<Folder>();
  }
  const DWORD attributes = GetFileAttributesW(folder.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return last_error();
  if (is_link(attributes)) return std::unexpected(refused("folder", folder, link_in_place));
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    return std::unexpected(refused("folder", folder, "it is not a folder"));
  }
  return std::optional<Folder>(Folder(folder, -1));
}

std::expected<WritableFile, std::string> Folder::open_no_follow(const fs::path& name, WritableFile::Mode mode) const {
  return WritableFile::open_no_follow(path_ / name, mode);
}

// With LinkInPlace::refused, the name is checked before opening, as a separate step; with any
// other value, ReadableFile::open is reached directly and follows a link.
std::expected<ReadableFile, std::string> Folder::open_for_reading(const fs::path& name, LinkInPlace link) const {
  const fs::path path = path_ / name;
  if (link == LinkInPlace::refused && is_link(GetFileAttributesW(path.c_str()))) {
    return std::unexpected(refused("file", path, link_in_place));
  }
  return ReadableFile::open(path);
}

bool Folder::holds(const fs::path& name) const {
  // Links followed, as on Linux: a link to nothing holds nothing.
  std::error_code error;
  // status() with an error code reports no file on failure, so an unreadable name also counts as
  // absent.
  return fs::exists(fs::status(path_ / name, error));
}

std::optional<std::uint64_t> Folder::file_size(const fs::path& name) const {
  std::error_code error;
  // Gives nullopt for a missing name, a folder, or a failed query.
  const auto size = fs::file_size(path_ / name, error);
  if (error) return std::nullopt;
  return size;
}

std::expected<void, std::string> Folder::rename(const fs::path& from, const fs::path& to) const {
  return rename_file(path_ / from, path_ / to);
}

std::expected<void, std::string> Folder::remove_file(const fs::path& name) const {
  return platform::remove_file(path_ / name);
}

std::expected<void, std::string> Folder::remove_empty_folder(const fs::path& name) const {
  // RemoveDirectoryW fails on a folder that is not empty, and that error is returned.
  if (!RemoveDirectoryW((path_ / name).c_str())) return last_error();
  return {};
}

std::expected<ReadableFile, std::string> ReadableFile::open(const fs::path& path) {
  Handle file(CreateFileW(path.c_str(), GENERIC_READ, share_all, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return last_error();
  // release() hands the handle to the ReadableFile, so the Handle destructor does not close it.
  return ReadableFile(reinterpret_cast<std::intptr_t>(file.release()));
}

std::expected<std::size_t, std::string> ReadableFile::read(std::span<char> buffer) {
  DWORD got = 0;
  // Reads at most 2^30 bytes per call. It may return fewer, and 0 at end of file.
  const auto wanted = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), 1u << 30));
  if (!ReadFile(reinterpret_cast<HANDLE>(handle_), buffer.data(), wanted, &got, nullptr)) return last_error();
  return got;
}

void ReadableFile::close() {
  // -1 marks closed; the exchange makes a second close do nothing.
  if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(std::exchange(handle_, -1)));
}

// Never exchanges anything: returns false without touching either path.
std::expected<bool, std::string> exchange_folders(const fs::path&, const fs::path&) { return false; }

std::expected<void, std::string> write_file_atomically(const fs::path& path, std::string_view contents,
                                                       FileAccess access) {
  const fs::path temporary = temporary_beside(path);
  std::expected<void, std::string> written;
  {
    // CREATE_NEW fails if the name exists, and share mode 0 keeps others from opening the
    // temporary while it is written.
    Handle file(CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) return last_error();
    written = write_all(file.get(), contents);
    // The contents are flushed to disk before the rename makes them the file at `path`.
    if (written && !FlushFileBuffers(file.get())) written = last_error();
  }  // closed before the rename
  // The file that replaces it keeps its attributes: a hidden file stays hidden.
  constexpr DWORD kept_attributes =
      FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
  const DWORD existing = GetFileAttributesW(path.c_str());
  // Copies attributes only when access is FileAccess::kept and the old file has one of them; a
  // hidden read-only target makes the temporary hidden and read-only before it replaces the
  // target.
  if (written && access == FileAccess::kept && existing != INVALID_FILE_ATTRIBUTES && (existing & kept_attributes) != 0 &&
      !SetFileAttributesW(temporary.c_str(), existing & kept_attributes)) {
    written = last_error();
  }
  if (written && !MoveFileExW(temporary.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    written = last_error();
  }
  if (!written) discard(temporary);
  return written;
}

std::expected<FolderLock, std::string> FolderLock::acquire(const fs::path& target) {
  // Named after the folder that holds `target`, by its volume and file number (which every
  // spelling of its path shares), and after the name of `target` as the file system compares
  // names, without regard to case.
  const fs::path parent = target.parent_path().empty() ? fs::path(L".") : target.parent_path();
  BY_HANDLE_FILE_INFORMATION folder{};
  {
    // FILE_FLAG_BACKUP_SEMANTICS is what lets CreateFileW open a folder handle.
    Handle handle(CreateFileW(parent.c_str(), FILE_READ_ATTRIBUTES, share_all, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!handle.valid() || !GetFileInformationByHandle(handle.get(), &folder)) return last_error();
  }
  std::wstring name = target.filename().wstring();
  // Uppercasing makes names that differ only in case hash the same.
  CharUpperBuffW(name.data(), static_cast<DWORD>(name.size()));
  std::uint64_t name_hash = 14695981039346656037ull;  // FNV-1a
  for (const wchar_t c : name) name_hash = (name_hash ^ static_cast<std::uint16_t>(c)) * 1099511628211ull;
  const std::uint64_t file_number = (std::uint64_t{folder.nFileIndexHigh} << 32) | folder.nFileIndexLow;
  const std::wstring mutex_name = L"Local\\pelmo-folder-" + std::to_wstring(folder.dwVolumeSerialNumber) + L"-" +
                                  std::to_wstring(file_number) + L"-" + std::to_wstring(name_hash);
  // If another process already made a mutex with this name, the call opens that one instead.
  // Initial ownership is FALSE, so ownership comes from the wait below.
  const HANDLE created = CreateMutexW(nullptr, FALSE, mutex_name.c_str());
  if (created == nullptr) return last_error();
  Handle mutex(created);
  // WAIT_ABANDONED: the holder before ended without giving it up; this thread holds it now.
  const DWORD waited = WaitForSingleObject(mutex.get(), INFINITE);
  if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED) return last_error();
  // The mutex handle stays open inside the lock until release().
  return FolderLock(reinterpret_cast<std::intptr_t>(mutex.release()), {});
}

// ReleaseMutex succeeds only on the thread that owns the mutex, so release must run on the thread
// that acquired the lock. -1 makes a second release do nothing.
void FolderLock::release() {
  if (handle_ == -1) return;
  const auto mutex = reinterpret_cast<HANDLE>(std::exchange(handle_, -1));
  ReleaseMutex(mutex);
  CloseHandle(mutex);
}

std::expected<WritableFile, std::string> WritableFile::open_no_follow(const fs::path& path, Mode mode) {
  if (is_link(GetFileAttributesW(path.c_str()))) return std::unexpected(refused("file", path, link_in_place));
  // Append mode uses FILE_APPEND_DATA so every write goes to the end; otherwise CREATE_ALWAYS
  // creates the file or empties it.
  const DWORD access = mode == Mode::append ? FILE_APPEND_DATA : GENERIC_WRITE;
  // FILE_FLAG_OPEN_REPARSE_POINT opens a link itself instead of the file it points to.
  Handle file(CreateFileW(path.c_str(), access, share_all, nullptr, mode == Mode::append ? OPEN_ALWAYS : CREATE_ALWAYS,
                          FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file.valid()) return last_error();
  // A link put in the file's place between the check and the open is opened as the link itself.
  BY_HANDLE_FILE_INFORMATION information{};
  if (GetFileInformationByHandle(file.get(), &information) && is_link(information.dwFileAttributes)) {
    return std::unexpected(refused("file", path, link_in_place));
  }
  return WritableFile(reinterpret_cast<std::intptr_t>(file.release()));
}

std::expected<void, std::string> WritableFile::write(std::string_view bytes) {
  return write_all(reinterpret_cast<HANDLE>(handle_), bytes);
}

std::expected<void, std::string> WritableFile::close() {
  if (handle_ == -1) return {};
  // handle_ is set to -1 before CloseHandle, so the handle counts as closed even when closing
  // fails.
  if (!CloseHandle(reinterpret_cast<HANDLE>(std::exchange(handle_, -1)))) return last_error();
  return {};
}

}  // namespace pelmo::platform
