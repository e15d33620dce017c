/*
 * Moving a WritableFile hands over its handle and leaves -1 behind, which close() treats as
 * already closed, so each descriptor is closed exactly once.
 */
#include "platform/private_files.hpp"

#include <utility>

namespace pelmo::platform {

WritableFile::WritableFile(WritableFile&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

WritableFile& WritableFile::operator=(WritableFile&& other) noexcept {
  // The self-check matters: without it, close() would shut the file being kept.
  if (this != &other) {
    static_cast<void>(close());
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

WritableFile::~WritableFile() { static_cast<void>(close()); }

}  // namespace pelmo::platform
