// File work on POSIX systems. The folders in the shared temporary folder are where another user
// could be first: each is checked through a descriptor opened without following links, and held
// by it for the work inside, so what is checked is what is used.
#include "platform/files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <system_error>
#include <utility>
#include <vector>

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
constexpr std::string_view replaceable = "another user can replace it";

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(Descriptor&& other) noexcept : fd_(other.release()) {}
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

// Copies what is left of `from` to `to` through a buffer, so that a failed read or write is
// reported with the system's own error (a full disk is "No space left on device").
std::expected<void, std::string> copy_contents(int from, int to) {
  std::vector<char> buffer(65536);
  for (;;) {
    const auto got = ::read(from, buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_text());
    }
    if (got == 0) return {};
    if (auto written = write_all(to, std::string_view(buffer.data(), static_cast<std::size_t>(got))); !written)
      return written;
  }
}

// The status of a copy's source, opened just before; only a plain file (or a link to one) is
// copied. It is opened without blocking, so that a pipe in a file's place is refused, not waited on.
constexpr int copy_source_flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC;

std::expected<struct stat, std::string> copy_source_status(const Descriptor& fd) {
  if (!fd.valid()) return std::unexpected(errno_text());
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) return std::unexpected(errno_text());
  // The text the standard library gives for a source that is not a plain file.
  if (!S_ISREG(status.st_mode)) return std::unexpected(os_error_text_from_errno(EINVAL));
  return status;
}

// A new file beside `path` under a name no one else can have chosen (mkostemp creates it for the
// user alone); until it is committed, it goes when this goes.
class StagedFile {
 public:
  static std::expected<StagedFile, std::string> beside(const fs::path& path) {
    const fs::path folder = path.parent_path().empty() ? "." : path.parent_path();
    std::string name = (folder / ("." + path.filename().string() + ".pelmo-XXXXXX")).string();
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return std::unexpected(errno_text());
    return StagedFile(std::move(name), fd);
  }
  StagedFile(StagedFile&& other) noexcept : name_(std::exchange(other.name_, {})), fd_(other.fd_.release()) {}
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;
  ~StagedFile() {
    if (!name_.empty()) ::unlink(name_.c_str());
  }

  int fd() const { return fd_.get(); }

  // Gives the file its mode, flushes it to the disk and renames it to `path`.
  std::expected<void, std::string> commit(const fs::path& path, mode_t mode) {
    if (::fchmod(fd_.get(), mode) != 0) return std::unexpected(errno_text());
    if (::fsync(fd_.get()) != 0) return std::unexpected(errno_text());
    if (::close(fd_.release()) != 0) return std::unexpected(errno_text());
    if (::rename(name_.c_str(), path.c_str()) != 0) return std::unexpected(errno_text());
    name_.clear();
    return {};
  }

 private:
  StagedFile(std::string name, int fd) : name_(std::move(name)), fd_(fd) {}
  std::string name_;
  Descriptor fd_;
};

bool owned_by_user_or_root(const struct stat& entry) { return entry.st_uid == ::geteuid() || entry.st_uid == 0; }

bool others_may_write(const struct stat& folder) { return (folder.st_mode & (S_IWGRP | S_IWOTH)) != 0; }

// A folder in which no one but the user and root can rename or delete what it holds, apart from
// what others own there: in a sticky folder (as /tmp is) an entry's owner may too.
bool no_other_user_can_replace_in(const struct stat& folder) {
  return owned_by_user_or_root(folder) && (!others_may_write(folder) || (folder.st_mode & S_ISVTX) != 0);
}

// A folder that the walk of a path has reached, held open.
struct Reached {
  fs::path path;
  Descriptor fd;
  struct stat status;
};

// Opens `name` in the folder `at` (a descriptor, or AT_FDCWD) as WritableFile::open_no_follow
// does; `shown` is the path that a refusal names.
std::expected<int, std::string> open_writable_at(int at, const fs::path& name, const fs::path& shown,
                                                 WritableFile::Mode mode) {
  const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC |
                    (mode == WritableFile::Mode::append ? O_APPEND : O_TRUNC);
  const int fd = ::openat(at, name.c_str(), flags, 0644);
  if (fd < 0) {
    if (errno == ELOOP) return std::unexpected(refused("file", shown, link_in_place));
    return std::unexpected(errno_text());
  }
  return fd;
}

// Opens `name` in the folder `at` for reading, as Folder::open_for_reading does.
std::expected<int, std::string> open_readable_at(int at, const fs::path& name, const fs::path& shown,
                                                 LinkInPlace link) {
  const int fd = ::openat(at, name.c_str(), O_RDONLY | O_CLOEXEC | (link == LinkInPlace::refused ? O_NOFOLLOW : 0));
  if (fd < 0) {
    if (errno == ELOOP && link == LinkInPlace::refused) return std::unexpected(refused("file", shown, link_in_place));
    return std::unexpected(errno_text());
  }
  return fd;
}

// A path as the system calls take it: an empty one is the current folder.
const char* system_path(const fs::path& path) { return path.empty() ? "." : path.c_str(); }

}  // namespace

std::expected<void, std::string> write_file(const fs::path& path, std::string_view contents) {
  Descriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd.valid()) return std::unexpected(errno_text());
  if (auto written = write_all(fd.get(), contents); !written) return written;
  if (::close(fd.release()) != 0) return std::unexpected(errno_text());
  return {};
}

std::expected<void, std::string> copy_file_replacing(const fs::path& from, const fs::path& to) {
  Descriptor source(::open(from.c_str(), copy_source_flags));
  auto status = copy_source_status(source);
  if (!status) return std::unexpected(std::move(status.error()));
  Descriptor target(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, status->st_mode & 07777));
  if (!target.valid()) return std::unexpected(errno_text());
  if (auto copied = copy_contents(source.get(), target.get()); !copied) return copied;
  if (::fchmod(target.get(), status->st_mode & 07777) != 0) return std::unexpected(errno_text());
  if (::close(target.release()) != 0) return std::unexpected(errno_text());
  return {};
}

std::expected<void, std::string> copy_file_atomically(const fs::path& from, const fs::path& to) {
  Descriptor source(::open(from.c_str(), copy_source_flags));
  auto status = copy_source_status(source);
  if (!status) return std::unexpected(std::move(status.error()));
  auto staged = StagedFile::beside(to);
  if (!staged) return std::unexpected(std::move(staged.error()));
  if (auto copied = copy_contents(source.get(), staged->fd()); !copied) return copied;
  return staged->commit(to, status->st_mode & 07777);
}

std::expected<void, std::string> create_folders(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  return from_error_code(ec);
}

std::expected<void, std::string> create_folder(const fs::path& path) {
  if (::mkdir(path.c_str(), 0777) == 0) return {};
  const int error = errno;
  struct stat existing {};
  if (error == EEXIST && ::stat(path.c_str(), &existing) == 0 && S_ISDIR(existing.st_mode)) return {};
  return std::unexpected(os_error_text_from_errno(error));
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

std::expected<Folder, std::string> Folder::open_unreplaceable(const fs::path& path) {
  // Walks the path as the system looks it up, links followed, each entry opened without following
  // it from the folder that holds it, and checks every entry on the way (a link's own folder too:
  // whoever can write there can point the link elsewhere). The folder reached is the one held.
  std::error_code ec;
  const fs::path absolute = fs::absolute(system_path(path), ec);
  if (ec) return std::unexpected(os_error_text(ec));
  std::vector<std::string> pending;  // the names still to look up, the next one last
  for (const auto& part : absolute.relative_path()) pending.insert(pending.begin(), part.string());
  std::vector<Reached> trail;  // the folders the lookup is in, the root first
  Descriptor root(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  struct stat status {};
  if (!root.valid() || ::fstat(root.get(), &status) != 0) return std::unexpected(errno_text());
  if (!no_other_user_can_replace_in(status)) return std::unexpected(refused("folder", "/", replaceable));
  trail.push_back(Reached{"/", std::move(root), status});
  int links = 0;
  while (!pending.empty()) {
    const std::string name = std::move(pending.back());
    pending.pop_back();
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      if (trail.size() > 1) trail.pop_back();  // checked on the way in
      continue;
    }
    const Reached& folder = trail.back();
    const fs::path next = folder.path / name;
    Descriptor entry(::openat(folder.fd.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!entry.valid() || ::fstat(entry.get(), &status) != 0) return std::unexpected(errno_text());
    // In a folder that others may write to, sticky or not, an entry's owner can rename it or put
    // another in its place: a link as well as a folder.
    if (others_may_write(folder.status) && !owned_by_user_or_root(status)) {
      return std::unexpected(refused("folder", next, replaceable));
    }
    if (S_ISLNK(status.st_mode)) {
      if (++links > 40) return std::unexpected(os_error_text_from_errno(ELOOP));
      std::array<char, 4096> target{};
      const auto length = ::readlinkat(entry.get(), "", target.data(), target.size());
      if (length < 0) return std::unexpected(errno_text());
      const fs::path link_target(std::string(target.data(), static_cast<std::size_t>(length)));
      while (link_target.is_absolute() && trail.size() > 1) trail.pop_back();
      std::vector<std::string> parts;
      for (const auto& part : link_target.relative_path()) parts.push_back(part.string());
      pending.insert(pending.end(), parts.rbegin(), parts.rend());
      continue;
    }
    if (!S_ISDIR(status.st_mode)) return std::unexpected(os_error_text_from_errno(ENOTDIR));
    if (!no_other_user_can_replace_in(status)) return std::unexpected(refused("folder", next, replaceable));
    trail.push_back(Reached{next, std::move(entry), status});
  }
  return Folder(path, trail.back().fd.release());
}

std::expected<Folder, std::string> Folder::open(const fs::path& path) {
  const int fd = ::open(system_path(path), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno_text());
  return Folder(path, fd);
}

void Folder::close() {
  if (handle_ >= 0) ::close(static_cast<int>(std::exchange(handle_, -1)));
}

std::expected<std::optional<Folder>, std::string> Folder::make_private_folder(const fs::path& name, bool fresh) const {
  const int at = static_cast<int>(handle_);
  const fs::path shown = path_ / name;
  if (::mkdirat(at, name.c_str(), 0700) != 0) {
    if (errno != EEXIST) return std::unexpected(errno_text());
    if (fresh) return std::optional<Folder>();
  }
  Descriptor fd(::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    const int error = errno;
    struct stat link {};
    if (::fstatat(at, name.c_str(), &link, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(link.st_mode)) {
      return std::unexpected(refused("folder", shown, link_in_place));
    }
    if (error == ENOTDIR) return std::unexpected(refused("folder", shown, "it is not a folder"));
    return std::unexpected(os_error_text_from_errno(error));
  }
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) return std::unexpected(errno_text());
  if (status.st_uid != ::geteuid()) return std::unexpected(refused("folder", shown, "another user owns it"));
  // A folder of the user's own that others may enter (made by an older version) is narrowed.
  if ((status.st_mode & 07777) != 0700 && ::fchmod(fd.get(), 0700) != 0) return std::unexpected(errno_text());
  return std::optional<Folder>(Folder(shown, fd.release()));
}

std::expected<WritableFile, std::string> Folder::open_no_follow(const fs::path& name, WritableFile::Mode mode) const {
  auto fd = open_writable_at(static_cast<int>(handle_), name, path_ / name, mode);
  if (!fd) return std::unexpected(std::move(fd.error()));
  return WritableFile(*fd);
}

std::expected<ReadableFile, std::string> Folder::open_for_reading(const fs::path& name, LinkInPlace link) const {
  auto fd = open_readable_at(static_cast<int>(handle_), name, path_ / name, link);
  if (!fd) return std::unexpected(std::move(fd.error()));
  return ReadableFile(*fd);
}

bool Folder::holds(const fs::path& name) const {
  struct stat status {};
  return ::fstatat(static_cast<int>(handle_), name.c_str(), &status, 0) == 0;
}

std::optional<std::uint64_t> Folder::file_size(const fs::path& name) const {
  struct stat status {};
  if (::fstatat(static_cast<int>(handle_), name.c_str(), &status, 0) != 0 || !S_ISREG(status.st_mode)) {
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(status.st_size);
}

std::expected<void, std::string> Folder::rename(const fs::path& from, const fs::path& to) const {
  const int at = static_cast<int>(handle_);
  if (::renameat(at, from.c_str(), at, to.c_str()) != 0) return std::unexpected(errno_text());
  return {};
}

std::expected<void, std::string> Folder::remove_file(const fs::path& name) const {
  if (::unlinkat(static_cast<int>(handle_), name.c_str(), 0) != 0) return std::unexpected(errno_text());
  return {};
}

std::expected<void, std::string> Folder::remove_empty_folder(const fs::path& name) const {
  if (::unlinkat(static_cast<int>(handle_), name.c_str(), AT_REMOVEDIR) != 0) return std::unexpected(errno_text());
  return {};
}

std::expected<ReadableFile, std::string> ReadableFile::open(const fs::path& path) {
  auto fd = open_readable_at(AT_FDCWD, path, path, LinkInPlace::followed);
  if (!fd) return std::unexpected(std::move(fd.error()));
  return ReadableFile(*fd);
}

std::expected<std::size_t, std::string> ReadableFile::read(std::span<char> buffer) {
  for (;;) {
    const auto got = ::read(static_cast<int>(handle_), buffer.data(), buffer.size());
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return std::unexpected(errno_text());
  }
}

void ReadableFile::close() {
  if (handle_ >= 0) ::close(static_cast<int>(std::exchange(handle_, -1)));
}

std::expected<void, std::string> write_file_atomically(const fs::path& given, std::string_view contents,
                                                       FileAccess access) {
  // A link the user made to keep the file elsewhere stays a link: its target is replaced.
  struct stat link {};
  std::error_code ec;
  const bool is_link = ::lstat(given.c_str(), &link) == 0 && S_ISLNK(link.st_mode);
  const fs::path path = is_link ? fs::weakly_canonical(given, ec) : given;
  if (ec) return std::unexpected(os_error_text(ec));
  auto staged = StagedFile::beside(path);
  if (!staged) return std::unexpected(std::move(staged.error()));
  mode_t mode = 0600;
  if (access == FileAccess::kept) {
    struct stat existing {};
    mode = ::stat(path.c_str(), &existing) == 0 ? (existing.st_mode & 07777) : 0644;
  }
  if (auto written = write_all(staged->fd(), contents); !written) return written;
  return staged->commit(path, mode);
}

std::expected<bool, std::string> exchange_folders(const fs::path& first, const fs::path& second) {
  if (::renameat2(AT_FDCWD, first.c_str(), AT_FDCWD, second.c_str(), RENAME_EXCHANGE) == 0) return true;
  // File systems that cannot swap in one step.
  if (errno == EINVAL || errno == ENOSYS || errno == ENOTSUP) return false;
  return std::unexpected(errno_text());
}

std::expected<FolderLock, std::string> FolderLock::acquire(const fs::path& target) {
  fs::path file = target;
  file.replace_filename("." + target.filename().string() + ".pelmo-lock");
  for (;;) {
    Descriptor fd(::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid()) return std::unexpected(errno_text());
    while (::flock(fd.get(), LOCK_EX) != 0) {
      if (errno != EINTR) return std::unexpected(errno_text());
    }
    // The holder before removes the file as it lets go; whoever waited on that file takes the
    // one under the name instead, so that all holders lock the same file.
    struct stat held {};
    struct stat named {};
    if (::fstat(fd.get(), &held) != 0) return std::unexpected(errno_text());
    if (::lstat(file.c_str(), &named) == 0) {
      if (named.st_dev == held.st_dev && named.st_ino == held.st_ino) return FolderLock(fd.release(), file);
    } else if (errno != ENOENT) {
      return std::unexpected(errno_text());
    }
  }
}

void FolderLock::release() {
  if (handle_ < 0) return;
  ::unlink(file_.c_str());  // while still held, so no one can take this file any more
  ::close(static_cast<int>(std::exchange(handle_, -1)));
}

std::expected<WritableFile, std::string> WritableFile::open_no_follow(const fs::path& path, Mode mode) {
  auto fd = open_writable_at(AT_FDCWD, path, path, mode);
  if (!fd) return std::unexpected(std::move(fd.error()));
  return WritableFile(*fd);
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
