#include "platform/files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>

#include "support/os_error.hpp"

namespace pelmo::platform {
namespace {

namespace fs = std::filesystem;

std::string errno_text() { return os_error_text_from_errno(errno); }

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

std::expected<void, std::string> from_error_code(const std::error_code& ec) {
  if (ec) return std::unexpected(os_error_text(ec));
  return {};
}

}  // namespace

std::expected<std::string, std::string> read_file_bytes(const fs::path& path) {
  File file(std::fopen(path.c_str(), "rb"));
  if (!file) return std::unexpected(errno_text());
  std::string out;
  char buffer[8192];
  for (;;) {
    const std::size_t n = std::fread(buffer, 1, sizeof buffer, file.get());
    out.append(buffer, n);
    if (n < sizeof buffer) {
      if (std::ferror(file.get())) return std::unexpected(errno_text());
      return out;
    }
  }
}

std::expected<void, std::string> write_file(const fs::path& path, std::string_view contents) {
  File file(std::fopen(path.c_str(), "wb"));
  if (!file) return std::unexpected(errno_text());
  if (std::fwrite(contents.data(), 1, contents.size(), file.get()) != contents.size())
    return std::unexpected(errno_text());
  if (std::fclose(file.release()) != 0) return std::unexpected(errno_text());
  return {};
}

std::expected<void, std::string> append_file(const fs::path& path, std::string_view contents) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(errno_text());
  std::expected<void, std::string> result;
  while (!contents.empty()) {
    const auto written = ::write(fd, contents.data(), contents.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      result = std::unexpected(errno_text());
      break;
    }
    contents.remove_prefix(static_cast<std::size_t>(written));
  }
  ::close(fd);
  return result;
}

std::expected<void, std::string> copy_file_replacing(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  return from_error_code(ec);
}

std::expected<void, std::string> create_folders(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  return from_error_code(ec);
}

std::expected<void, std::string> remove_file(const fs::path& path) {
  if (::unlink(path.c_str()) != 0) return std::unexpected(errno_text());
  return {};
}

std::expected<void, std::string> remove_tree(const fs::path& folder) {
  std::error_code ec;
  fs::remove_all(folder, ec);
  return from_error_code(ec);
}

std::expected<void, std::string> rename_file(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  return from_error_code(ec);
}

}  // namespace pelmo::platform
