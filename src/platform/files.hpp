// All file work of the program: whole-file reads and writes, copies, folders and renames for the
// commands and the runtime log, and for the user's data folders only the user can enter, folders
// held open so that what was checked is what is used, files written whole or not at all, and files
// opened without following a link planted in their place. Every failure is a text for the page:
// the operating system's error text ("<message> (os error <code>)": errno on Linux, the Windows
// error code on Windows), or a sentence naming the refused path.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace pelmo::platform {

// The whole file as bytes.
std::expected<std::string, std::string> read_file_bytes(const std::filesystem::path& path);

// Creates or truncates the file and writes the whole text. An existing file keeps its attributes
// (a hidden file stays hidden).
std::expected<void, std::string> write_file(const std::filesystem::path& path, std::string_view contents);

// Copies contents and attributes (on Windows read-only and hidden too), replacing an existing file.
std::expected<void, std::string> copy_file_replacing(const std::filesystem::path& from, const std::filesystem::path& to);

// The same copy made whole first: written to a temporary file beside `to` (a hidden name that
// begins with "." and the name of `to`), flushed, and only then renamed to `to`. A failed or
// killed copy leaves `to` as it was.
std::expected<void, std::string> copy_file_atomically(const std::filesystem::path& from, const std::filesystem::path& to);

// Creates the folder with all missing parents; an existing folder is fine.
std::expected<void, std::string> create_folders(const std::filesystem::path& path);

// Creates one folder in a parent that exists; an existing folder is fine. A missing parent is an
// error, never made: what is built inside a folder that was taken away fails instead of going on
// in a new one.
std::expected<void, std::string> create_folder(const std::filesystem::path& path);

// Deletes one file (not a folder); on Windows a read-only one too.
std::expected<void, std::string> remove_file(const std::filesystem::path& path);

// Deletes a folder with everything in it. Links and junctions inside are removed, never followed;
// on Windows read-only files go too.
std::expected<void, std::string> remove_tree(const std::filesystem::path& folder);

// Renames a file, replacing a file of the target name.
std::expected<void, std::string> rename_file(const std::filesystem::path& from, const std::filesystem::path& to);

// Checks `folder` and every entry that its lookup passes through, up to the root and along any
// link: each folder must be owned by the user or by root, and writable by no one else unless it
// is sticky (as /tmp is); each folder or link that lies in a folder others may write to must be
// owned by the user or by root as well, since in a sticky folder an entry's owner may still rename
// it. Otherwise another user could rename what lies below it and put something of their own in
// its place: "refused the folder <path>: another user can replace it", naming the first such
// entry. On Windows the places these folders live in (the user's profile and temporary folder)
// are the user's own, and nothing is checked.
std::expected<void, std::string> ensure_no_other_user_can_replace(const std::filesystem::path& folder);

// Makes `folder` (whose parent exists) a folder that only the user can enter: it is created so,
// or an existing one of the user's own is narrowed to the user. The folders above it are checked
// first (ensure_no_other_user_can_replace). A symbolic link in its place, a file, or a folder that
// another user owns is refused. On Windows the places these folders live in (the user's profile
// and temporary folder) are private to the user already.
std::expected<void, std::string> ensure_private_folder(const std::filesystem::path& folder);

// A new, empty folder beside `target`, for building what will take its place: "." and the name
// of `target`, then ".pelmo-" and six random letters or digits.
std::expected<std::filesystem::path, std::string> create_folder_beside(const std::filesystem::path& target);

// Swaps two entries in one step; false where the file system cannot (Windows, some network
// file systems), and then nothing changed.
std::expected<bool, std::string> exchange_folders(const std::filesystem::path& first, const std::filesystem::path& second);

using FolderExchange = std::expected<bool, std::string> (*)(const std::filesystem::path&, const std::filesystem::path&);

// Puts the folder `staged` in the place of `target` and then deletes the folder that was there
// (when there was one). Where `exchange` can, the two are swapped in one step, so that `target`
// always names a whole folder; elsewhere the old one is first moved aside, next to `staged`, and
// moved back when the new one cannot take its place.
std::expected<void, std::string> replace_folder(const std::filesystem::path& staged, const std::filesystem::path& target,
                                                FolderExchange exchange = exchange_folders);

// The right to build and put a new folder in the place of `target`, held by one holder at a time
// across processes and threads: `acquire` waits while another holds it. It is given up when it
// goes, or when its process ends in any way, so a holder that was killed blocks no one. On POSIX
// systems a hidden file beside `target` ("." and its name, then ".pelmo-lock") carries it and is
// removed with it; on Windows a named mutex of the current session does, and it must go on the
// thread that acquired it.
class FolderLock {
 public:
  static std::expected<FolderLock, std::string> acquire(const std::filesystem::path& target);

  FolderLock(FolderLock&& other) noexcept;
  FolderLock& operator=(FolderLock&& other) noexcept;
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  ~FolderLock();

 private:
  FolderLock(std::intptr_t handle, std::filesystem::path file) : handle_(handle), file_(std::move(file)) {}
  void release();
  std::intptr_t handle_;       // a descriptor, or a Windows handle; -1 once given up
  std::filesystem::path file_;  // the lock file (POSIX systems)
};

enum class FileAccess {
  kept,        // an existing file keeps its permissions; a new one is readable by everyone
  owner_only,  // readable and writable by the user alone
};

// Replaces the file's contents through a temporary file in the same folder, renamed into place:
// a reader or a crash sees the old contents or the new, never a part. On a failure the old file
// is left as it was and the temporary file is removed.
std::expected<void, std::string> write_file_atomically(const std::filesystem::path& path, std::string_view contents,
                                                       FileAccess access);

// A file opened for writing; closed when it goes.
class WritableFile {
 public:
  enum class Mode { append, truncate };

  // Opens or creates the file; a symbolic link in its place is refused, not followed.
  static std::expected<WritableFile, std::string> open_no_follow(const std::filesystem::path& path, Mode mode);

  WritableFile(WritableFile&& other) noexcept;
  WritableFile& operator=(WritableFile&& other) noexcept;
  WritableFile(const WritableFile&) = delete;
  WritableFile& operator=(const WritableFile&) = delete;
  ~WritableFile();

  // Writes all of the bytes.
  std::expected<void, std::string> write(std::string_view bytes);
  // Closes the file, reporting what the close reports.
  std::expected<void, std::string> close();

 private:
  friend class Folder;
  explicit WritableFile(std::intptr_t handle) : handle_(handle) {}
  std::intptr_t handle_;  // a descriptor, or a Windows handle; -1 when closed
};

// A file opened for reading; closed when it goes.
class ReadableFile {
 public:
  // Opens the file, following a link in its place as any reader does.
  static std::expected<ReadableFile, std::string> open(const std::filesystem::path& path);

  ReadableFile(ReadableFile&& other) noexcept;
  ReadableFile& operator=(ReadableFile&& other) noexcept;
  ReadableFile(const ReadableFile&) = delete;
  ReadableFile& operator=(const ReadableFile&) = delete;
  ~ReadableFile();

  // Reads up to `buffer.size()` bytes; 0 at the end of the file.
  std::expected<std::size_t, std::string> read(std::span<char> buffer);
  // The descriptor (on Windows the handle), for the system's own calls on the open file.
  std::intptr_t native_handle() const { return handle_; }

 private:
  friend class Folder;
  explicit ReadableFile(std::intptr_t handle) : handle_(handle) {}
  void close();
  std::intptr_t handle_;  // a descriptor, or a Windows handle; -1 when closed
};

// What opening a file for reading does with a symbolic link in the file's place.
enum class LinkInPlace { followed, refused };

// A folder held open. The work done inside it looks names up from the folder itself, never again
// along its path: what was checked when it was opened is what is used, even when a name on that
// path comes to mean another folder in the meantime. The path stays for texts and for programs
// that are handed a path. On Windows it holds the path alone: the places these folders live in
// there are the user's own.
class Folder {
 public:
  // The folder, checked as ensure_no_other_user_can_replace checks it; what is held is the folder
  // that the check's own walk reached.
  static std::expected<Folder, std::string> open_unreplaceable(const std::filesystem::path& path);
  // The folder as the system looks it up, links followed; nothing is checked.
  static std::expected<Folder, std::string> open(const std::filesystem::path& path);

  Folder(Folder&& other) noexcept;
  Folder& operator=(Folder&& other) noexcept;
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  ~Folder();

  const std::filesystem::path& path() const { return path_; }

  // The folder `name` in this one, made one that only the user can enter as ensure_private_folder
  // makes one.
  std::expected<Folder, std::string> private_folder(const std::filesystem::path& name) const;
  // A new folder in this one that only the user can enter, under a name no one else can have
  // taken first: `prefix` and six random letters or digits.
  std::expected<Folder, std::string> new_private_folder(std::string_view prefix) const;

  // The file `name` in this folder, opened as WritableFile::open_no_follow opens one.
  std::expected<WritableFile, std::string> open_no_follow(const std::filesystem::path& name,
                                                          WritableFile::Mode mode) const;
  // The file `name` in this folder, opened for reading; a link in its place is followed, or
  // refused as open_no_follow refuses one.
  std::expected<ReadableFile, std::string> open_for_reading(const std::filesystem::path& name, LinkInPlace link) const;
  // Appends to the file `name`, creating it when missing; a symbolic link in its place is refused,
  // not followed. The file is shared with other processes for reading, writing and deleting while
  // it is open, and closed again before returning.
  std::expected<void, std::string> append_file(const std::filesystem::path& name, std::string_view contents) const;
  // Whether the attributes of `name` can be read, links followed: something is there.
  bool holds(const std::filesystem::path& name) const;
  // The size of the file `name`, links followed; none when it cannot be read.
  std::optional<std::uint64_t> file_size(const std::filesystem::path& name) const;
  // Renames `from` to `to`, both in this folder, replacing a file of that name.
  std::expected<void, std::string> rename(const std::filesystem::path& from, const std::filesystem::path& to) const;
  // Deletes the file `name` (not a folder).
  std::expected<void, std::string> remove_file(const std::filesystem::path& name) const;
  // Deletes the empty folder `name`.
  std::expected<void, std::string> remove_empty_folder(const std::filesystem::path& name) const;

 private:
  Folder(std::filesystem::path path, std::intptr_t handle) : path_(std::move(path)), handle_(handle) {}
  // Makes the folder `name` for the user alone and holds it. An existing one is narrowed to the
  // user when it is the user's, or, when `fresh`, answers none.
  std::expected<std::optional<Folder>, std::string> make_private_folder(const std::filesystem::path& name,
                                                                        bool fresh) const;
  void close();

  std::filesystem::path path_;
  std::intptr_t handle_;  // a descriptor; -1 when closed, and on Windows
};

}  // namespace pelmo::platform
