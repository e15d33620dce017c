// The file work that is the same on every system, built on the backends' calls.
#include "platform/files.hpp"

#include <random>
#include <string_view>
#include <system_error>
#include <utility>

#include "support/os_error.hpp"

namespace pelmo::platform {

std::expected<void, std::string> append_file(const std::filesystem::path& path, std::string_view contents) {
  auto file = WritableFile::open_no_follow(path, WritableFile::Mode::append);
  if (!file) return std::unexpected(std::move(file.error()));
  if (auto written = file->write(contents); !written) return written;
  return file->close();
}

std::expected<std::filesystem::path, std::string> create_folder_beside(const std::filesystem::path& target) {
  constexpr std::string_view letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device random;
  std::uniform_int_distribution<std::size_t> pick(0, letters.size() - 1);
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string suffix = ".pelmo-";
    for (int i = 0; i < 6; ++i) suffix += letters[pick(random)];
    std::filesystem::path name(".");
    name += target.filename();
    name += suffix;
    const std::filesystem::path candidate = target.parent_path() / name;
    std::error_code error;
    if (std::filesystem::create_directory(candidate, error)) return candidate;
    // false, or "exists": something of that name is there already.
    if (error && error != std::errc::file_exists) return std::unexpected(os_error_text(error));
  }
  return std::unexpected(os_error_text(std::make_error_code(std::errc::file_exists)));
}

std::expected<void, std::string> replace_folder(const std::filesystem::path& staged,
                                                const std::filesystem::path& target, FolderExchange exchange) {
  std::error_code ec;
  if (std::filesystem::symlink_status(target, ec).type() == std::filesystem::file_type::not_found) {
    return rename_file(staged, target);
  }
  auto swapped = exchange(staged, target);
  if (!swapped) return std::unexpected(std::move(swapped.error()));
  std::filesystem::path old = staged;  // after a swap the old folder is there
  if (!*swapped) {
    old += "-old";
    if (auto moved = rename_file(target, old); !moved) return moved;
    if (auto placed = rename_file(staged, target); !placed) {
      static_cast<void>(rename_file(old, target));
      return placed;
    }
  }
  return remove_tree(old);
}

WritableFile::WritableFile(WritableFile&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

WritableFile& WritableFile::operator=(WritableFile&& other) noexcept {
  if (this != &other) {
    static_cast<void>(close());
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

WritableFile::~WritableFile() { static_cast<void>(close()); }

FolderLock::FolderLock(FolderLock&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)), file_(std::move(other.file_)) {}

FolderLock& FolderLock::operator=(FolderLock&& other) noexcept {
  if (this != &other) {
    release();
    handle_ = std::exchange(other.handle_, -1);
    file_ = std::move(other.file_);
  }
  return *this;
}

FolderLock::~FolderLock() { release(); }

}  // namespace pelmo::platform
