#include "shell/updater/package_file.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/environment.hpp"
#include "shell/updater/minisign.hpp"
#include "support/os_error.hpp"

namespace pelmo::shell::updater {

namespace {

std::string errno_text() { return os_error_text_from_errno(errno); }

class ReadOnlyFile {
 public:
  explicit ReadOnlyFile(const std::filesystem::path& path)
      : fd_(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)) {}
  ~ReadOnlyFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  ReadOnlyFile(const ReadOnlyFile&) = delete;
  ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

std::expected<Blake2b512Digest, std::string> blake2b512_of(int fd) {
  Blake2b512 hash;
  std::vector<char> buffer(65536);
  for (;;) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_text());
    }
    if (got == 0) return hash.finish();
    hash.update(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
  }
}

std::expected<void, std::string> verify_mapped(int fd, std::string_view public_key, std::string_view signature) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) return std::unexpected(errno_text());
  const auto size = static_cast<std::size_t>(status.st_size);
  if (size == 0) return verify_minisign(public_key, signature, {});
  void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (mapped == MAP_FAILED) return std::unexpected(errno_text());
  ::madvise(mapped, size, MADV_SEQUENTIAL);
  auto verified = verify_minisign(public_key, signature, std::string_view(static_cast<const char*>(mapped), size));
  ::munmap(mapped, size);
  return verified;
}

}  // namespace

std::expected<std::unique_ptr<PackageFile>, std::string> PackageFile::create(std::string_view file_name) {
  auto temporary = platform::user_temporary_folder();
  if (!temporary) return std::unexpected(temporary.error());
  // A folder of the user's own is private only where no one else can rename it and put theirs in
  // its place: neither in the temporary folder nor in any folder above it.
  if (auto safe = platform::ensure_no_other_user_can_replace(*temporary); !safe) return std::unexpected(safe.error());
  // mkdtemp makes the folder for the user alone, under a name no one else can have chosen.
  std::string folder = (*temporary / "pelmo-update-XXXXXX").string();
  if (::mkdtemp(folder.data()) == nullptr) return std::unexpected(errno_text());
  std::filesystem::path path = std::filesystem::path(folder) / std::string(file_name);
  auto file = platform::WritableFile::open_no_follow(path, platform::WritableFile::Mode::truncate);
  if (!file) {
    (void)platform::remove_tree(folder);
    return std::unexpected(file.error());
  }
  return std::unique_ptr<PackageFile>(new PackageFile(folder, std::move(path), std::move(*file)));
}

PackageFile::PackageFile(std::filesystem::path folder, std::filesystem::path path, platform::WritableFile file)
    : folder_(std::move(folder)), path_(std::move(path)), file_(std::move(file)) {}

PackageFile::~PackageFile() {
  (void)file_.close();
  if (!kept_) (void)platform::remove_tree(folder_);
}

std::expected<void, std::string> PackageFile::write(std::string_view bytes) { return file_.write(bytes); }

std::expected<void, std::string> PackageFile::receive(std::optional<std::uint64_t> stated_length,
                                                      const BodyReader& read,
                                                      const std::function<void(std::size_t)>& on_piece) {
  std::vector<char> buffer(65536);
  std::uint64_t received = 0;
  for (;;) {
    auto got = read(buffer);
    if (!got) return std::unexpected(std::move(got.error()));
    if (*got == 0) return {};
    received += *got;
    if (stated_length && received > *stated_length) {
      return std::unexpected("the update package is longer than its stated length of " +
                             std::to_string(*stated_length) + " bytes");
    }
    if (auto written = write(std::string_view(buffer.data(), *got)); !written) return written;
    on_piece(*got);
  }
}

std::expected<void, std::string> PackageFile::seal() {
  if (auto closed = file_.close(); !closed) return closed;
  if (::chmod(path_.c_str(), S_IRUSR | S_IXUSR) != 0) return std::unexpected(errno_text());
  return {};
}

std::expected<void, std::string> PackageFile::verify(std::string_view public_key, std::string_view signature) const {
  auto parsed = parse_minisign_signature(signature);
  if (!parsed) return std::unexpected(parsed.error());
  ReadOnlyFile file(path_);
  if (file.fd() < 0) return std::unexpected(errno_text());
  if (!parsed->prehashed) return verify_mapped(file.fd(), public_key, signature);
  auto digest = blake2b512_of(file.fd());
  if (!digest) return std::unexpected(digest.error());
  return verify_minisign_digest(public_key, signature, *digest);
}

}  // namespace pelmo::shell::updater
