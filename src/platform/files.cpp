// The file work that is the same on every system, built on the backends' calls.
#include "platform/files.hpp"

#include <utility>

namespace pelmo::platform {

std::expected<void, std::string> append_file(const std::filesystem::path& path, std::string_view contents) {
  auto file = WritableFile::open_no_follow(path, WritableFile::Mode::append);
  if (!file) return std::unexpected(std::move(file.error()));
  if (auto written = file->write(contents); !written) return written;
  return file->close();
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

}  // namespace pelmo::platform
