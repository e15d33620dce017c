// File work on POSIX systems. The folders in the shared temporary folder are where another user
// could be first: each is checked through a descriptor opened without following links, so what is
// checked is what is used.
#include "platform/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "support/os_error.hpp"
#include "support/text.hpp"

namespace pelmo::platform {
namespace {

namespace fs = std::filesystem;

std::string errno_text() { return os_error_text_from_errno(errno); }

std::expected<void, std::string> from_error_code(const std::error_code& ec) {
  if (ec) return std::unexpected(os_error_text(ec));
  return {};
}

std::string refused(std::string_view what, const fs::path& path, std::string_view why) {
  return "refused the " + std::string(what) + " " + text::path_text(path) + ": " + std::string(why);
}

constexpr std::string_view link_in_place = "a symbolic link is in its place";

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool valid() const { return fd_ >= 0; }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

std::expected<void, std::string> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const auto written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_text());
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

}  // namespace

std::expected<std::string, std::string> read_file_bytes(const fs::path& path) {
  Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(errno_text());
  std::string out;
  char buffer[8192];
  for (;;) {
    const auto n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_text());
    }
    if (n == 0) return out;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

std::expected<void, std::string> write_file(const fs::path& path, std::string_view contents) {
  Descriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd.valid()) return std::unexpected(errno_text());
  if (auto written = write_all(fd.get(), contents); !written) return written;
  if (::close(fd.release()) != 0) return std::unexpected(errno_text());
  return {};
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

std::expected<void, std::string> ensure_private_folder(const fs::path& folder) {
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(errno_text());
  Descriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    const int error = errno;
    struct stat link {};
    if (::lstat(folder.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
      return std::unexpected(refused("folder", folder, link_in_place));
    }
    if (error == ENOTDIR) return std::unexpected(refused("folder", folder, "it is not a folder"));
    return std::unexpected(os_error_text_from_errno(error));
  }
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) return std::unexpected(errno_text());
  if (status.st_uid != ::geteuid()) return std::unexpected(refused("folder", folder, "another user owns it"));
  // A folder of the user's own that others may enter (made by an older version) is narrowed.
  if ((status.st_mode & 07777) != 0700 && ::fchmod(fd.get(), 0700) != 0) return std::unexpected(errno_text());
  return {};
}

std::expected<void, std::string> write_file_atomically(const fs::path& given, std::string_view contents,
                                                       FileAccess access) {
  // A link the user made to keep the file elsewhere stays a link: its target is replaced.
  struct stat link {};
  std::error_code ec;
  const bool is_link = ::lstat(given.c_str(), &link) == 0 && S_ISLNK(link.st_mode);
  const fs::path path = is_link ? fs::weakly_canonical(given, ec) : given;
  if (ec) return std::unexpected(os_error_text(ec));
  const fs::path folder = path.parent_path().empty() ? "." : path.parent_path();
  std::string temporary = (folder / ("." + path.filename().string() + ".pelmo-XXXXXX")).string();
  // mkostemp creates the file for the user alone, under a name no one else can have chosen.
  Descriptor fd(::mkostemp(temporary.data(), O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(errno_text());
  auto fail = [&temporary](std::string error) {
    ::unlink(temporary.c_str());
    return std::unexpected(std::move(error));
  };

  mode_t mode = 0600;
  if (access == FileAccess::kept) {
    struct stat existing {};
    mode = ::stat(path.c_str(), &existing) == 0 ? (existing.st_mode & 07777) : 0644;
  }
  if (::fchmod(fd.get(), mode) != 0) return fail(errno_text());
  if (auto written = write_all(fd.get(), contents); !written) return fail(written.error());
  if (::fsync(fd.get()) != 0) return fail(errno_text());
  if (::rename(temporary.c_str(), path.c_str()) != 0) return fail(errno_text());
  return {};
}

std::expected<WritableFile, std::string> WritableFile::open_no_follow(const fs::path& path, Mode mode) {
  const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (mode == Mode::append ? O_APPEND : O_TRUNC);
  const int fd = ::open(path.c_str(), flags, 0644);
  if (fd < 0) {
    if (errno == ELOOP) return std::unexpected(refused("file", path, link_in_place));
    return std::unexpected(errno_text());
  }
  return WritableFile(fd);
}

std::expected<void, std::string> WritableFile::write(std::string_view bytes) {
  return write_all(static_cast<int>(handle_), bytes);
}

std::expected<void, std::string> WritableFile::close() {
  if (handle_ < 0) return {};
  if (::close(static_cast<int>(std::exchange(handle_, -1))) != 0) return std::unexpected(errno_text());
  return {};
}

}  // namespace pelmo::platform
