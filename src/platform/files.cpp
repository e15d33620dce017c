// The file work that is the same on every system, built on the backends' calls.
#include "platform/files.hpp"

#include <random>
#include <string_view>
#include <system_error>
#include <utility>

#include "support/os_error.hpp"

namespace pelmo::platform {
namespace {

// Six letters or digits that no one else can guess, for names that no one else may take first.
std::string random_suffix() {
  // 62 characters, so six picks give 62^6, about 5.7×10^10, names.
  constexpr std::string_view letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device random;
  std::uniform_int_distribution<std::size_t> pick(0, letters.size() - 1);
  std::string suffix;
  for (int i = 0; i < 6; ++i) suffix += letters[pick(random)];
  return suffix;
}

constexpr int name_attempts = 100;

std::string name_taken_text() { return os_error_text(std::make_error_code(std::errc::file_exists)); }

}  // namespace

std::expected<std::string, std::string> read_file_bytes(const std::filesystem::path& path) {
  auto file = ReadableFile::open(path);
  if (!file) return std::unexpected(std::move(file.error()));
  std::string out;
  char buffer[8192];
  for (;;) {
    // Reads 8192-byte chunks until a read yields 0; a failed read drops what was gathered.
    auto got = file->read(buffer);
    if (!got) return std::unexpected(std::move(got.error()));
    if (*got == 0) return out;
    out.append(buffer, *got);
  }
}

std::expected<void, std::string> ensure_no_other_user_can_replace(const std::filesystem::path& folder) {
  // The folder is opened only for its check and closed again on return.
  auto checked = Folder::open_unreplaceable(folder);
  if (!checked) return std::unexpected(std::move(checked.error()));
  return {};
}

std::expected<void, std::string> ensure_private_folder(const std::filesystem::path& folder) {
  // The parent is checked and held so that the new folder is made inside that exact folder, not
  // looked up again by path.
  auto parent = Folder::open_unreplaceable(folder.parent_path());
  if (!parent) return std::unexpected(std::move(parent.error()));
  auto made = parent->private_folder(folder.filename());
  if (!made) return std::unexpected(std::move(made.error()));
  return {};
}

std::expected<std::filesystem::path, std::string> create_folder_beside(const std::filesystem::path& target) {
  for (int attempt = 0; attempt < name_attempts; ++attempt) {
    // For target /a/data this forms /a/.data.pelmo- and six characters, for example
    // /a/.data.pelmo-Ab3xY9.
    std::filesystem::path name(".");
    name += target.filename();
    name += ".pelmo-" + random_suffix();
    const std::filesystem::path candidate = target.parent_path() / name;
    std::error_code error;
    if (std::filesystem::create_directory(candidate, error)) return candidate;
    // false, or "exists": something of that name is there already.
    if (error && error != std::errc::file_exists) return std::unexpected(os_error_text(error));
  }
  return std::unexpected(name_taken_text());
}

std::expected<void, std::string> replace_folder(const std::filesystem::path& staged,
                                                const std::filesystem::path& target, FolderExchange exchange) {
  std::error_code ec;
  // A missing target needs only a rename; a dangling link in its place counts as present.
  if (std::filesystem::symlink_status(target, ec).type() == std::filesystem::file_type::not_found) {
    return rename_file(staged, target);
  }
  auto swapped = exchange(staged, target);
  if (!swapped) return std::unexpected(std::move(swapped.error()));
  std::filesystem::path old = staged;  // after a swap the old folder is there
  // Without a swap, the old target goes to staged plus "-old" first, then staged takes its place.
  if (!*swapped) {
    old += "-old";
    if (auto moved = rename_file(target, old); !moved) return moved;
    if (auto placed = rename_file(staged, target); !placed) {
      // Putting the old folder back is best effort; the placing error is what is reported.
      static_cast<void>(rename_file(old, target));
      return placed;
    }
  }
  // Either way `old` now names the replaced folder, which is deleted last; a failed delete is
  // reported even though the new folder is in place.
  return remove_tree(old);
}

// The moved-from file is left holding -1, so it no longer owns the handle.
WritableFile::WritableFile(WritableFile&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

WritableFile& WritableFile::operator=(WritableFile&& other) noexcept {
  if (this != &other) {
    // The file's own handle is closed before taking the other's; a close error is dropped, as in
    // the destructor.
    static_cast<void>(close());
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

WritableFile::~WritableFile() { static_cast<void>(close()); }

ReadableFile::ReadableFile(ReadableFile&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

ReadableFile& ReadableFile::operator=(ReadableFile&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

ReadableFile::~ReadableFile() { close(); }

FolderLock::FolderLock(FolderLock&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)), file_(std::move(other.file_)) {}

FolderLock& FolderLock::operator=(FolderLock&& other) noexcept {
  if (this != &other) {
    // Releases the lock held now before taking over the other's.
    release();
    handle_ = std::exchange(other.handle_, -1);
    file_ = std::move(other.file_);
  }
  return *this;
}

FolderLock::~FolderLock() { release(); }

Folder::Folder(Folder&& other) noexcept : path_(std::move(other.path_)), handle_(std::exchange(other.handle_, -1)) {}

Folder& Folder::operator=(Folder&& other) noexcept {
  if (this != &other) {
    close();
    path_ = std::move(other.path_);
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

Folder::~Folder() { close(); }

std::expected<Folder, std::string> Folder::private_folder(const std::filesystem::path& name) const {
  // With `fresh` false an existing folder is narrowed rather than answered with none, so the
  // optional holds a folder.
  auto made = make_private_folder(name, false);
  if (!made) return std::unexpected(std::move(made.error()));
  return std::move(**made);
}

std::expected<Folder, std::string> Folder::new_private_folder(std::string_view prefix) const {
  for (int attempt = 0; attempt < name_attempts; ++attempt) {
    // `fresh` is true, so a name already there answers none and another suffix is tried; any real
    // error stops at once.
    auto made = make_private_folder(std::string(prefix) + random_suffix(), true);
    if (!made) return std::unexpected(std::move(made.error()));
    if (*made) return std::move(**made);
  }
  // After 100 taken names the "file exists" text is returned.
  return std::unexpected(name_taken_text());
}

std::expected<void, std::string> Folder::append_file(const std::filesystem::path& name,
                                                     std::string_view contents) const {
  auto file = open_no_follow(name, WritableFile::Mode::append);
  if (!file) return std::unexpected(std::move(file.error()));
  // A failed write returns at once; the file is then closed by its destructor.
  if (auto written = file->write(contents); !written) return written;
  // The close's own result is returned, so an error at close is reported rather than dropped.
  return file->close();
}

}  // namespace pelmo::platform
