// Private folders and whole-file writes on POSIX systems. The folders in the shared temporary
// folder are where another user could be first: each is checked through a descriptor opened
// without following links, so what is checked is what is used.
#include "platform/private_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

#include "support/os_error.hpp"
#include "support/text.hpp"

namespace pelmo::platform {
namespace {

std::string errno_text() { return os_error_text_from_errno(errno); }

std::string refused(const std::filesystem::path& folder, std::string_view why) {
  return "refused the folder " + text::path_text(folder) + ": " + std::string(why);
}

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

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

std::expected<void, std::string> ensure_private_folder(const std::filesystem::path& folder) {
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(errno_text());
  Descriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) {
    const int error = errno;
    struct stat link {};
    if (::lstat(folder.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
      return std::unexpected(refused(folder, "a symbolic link is in its place"));
    }
    if (error == ENOTDIR) return std::unexpected(refused(folder, "it is not a folder"));
    return std::unexpected(os_error_text_from_errno(error));
  }
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) return std::unexpected(errno_text());
  if (status.st_uid != ::geteuid()) return std::unexpected(refused(folder, "another user owns it"));
  // A folder of the user's own that others may enter (made by an older version) is narrowed.
  if ((status.st_mode & 07777) != 0700 && ::fchmod(fd.get(), 0700) != 0) return std::unexpected(errno_text());
  return {};
}

std::expected<void, std::string> write_file_atomically(const std::filesystem::path& given, std::string_view contents,
                                                       FileAccess access) {
  // A link the user made to keep the file elsewhere stays a link: its target is replaced.
  struct stat link {};
  std::error_code ec;
  const std::filesystem::path path =
      ::lstat(given.c_str(), &link) == 0 && S_ISLNK(link.st_mode) ? std::filesystem::weakly_canonical(given, ec) : given;
  if (ec) return std::unexpected(os_error_text(ec));
  const std::filesystem::path folder = path.parent_path().empty() ? "." : path.parent_path();
  std::string temporary = (folder / ("." + path.filename().string() + ".pelmo-XXXXXX")).string();
  // mkostemp creates the file for the user alone, under a name no one else can have chosen.
  Descriptor fd(::mkostemp(temporary.data(), O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(errno_text());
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

std::expected<WritableFile, std::string> WritableFile::open_no_follow(const std::filesystem::path& path, Mode mode) {
  const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (mode == Mode::append ? O_APPEND : O_TRUNC);
  const int fd = ::open(path.c_str(), flags, 0644);
  if (fd < 0) {
    if (errno == ELOOP) return std::unexpected("refused the file " + text::path_text(path) + ": a symbolic link is in its place");
    return std::unexpected(errno_text());
  }
  return WritableFile(fd);
}

std::expected<void, std::string> WritableFile::write(std::string_view bytes) {
  return write_all(static_cast<int>(handle_), bytes);
}

std::expected<void, std::string> WritableFile::close() {
  if (handle_ < 0) return {};
  const int fd = static_cast<int>(std::exchange(handle_, -1));
  if (::close(fd) != 0) return std::unexpected(errno_text());
  return {};
}

}  // namespace pelmo::platform
