/*
 * Stores a downloaded update package in a file inside a new private folder under the user's
 * temporary folder, then checks it against a minisign signature. The order of use is: create, then
 * receive or write the bytes, then seal, then verify. Sealing closes the writable file and reopens
 * it read-only, refusing links, with mode owner-read and owner-execute. Legacy signatures are
 * checked over a memory map of the whole file; prehashed ones are checked over a BLAKE2b-512
 * digest read in 64 KiB pieces. Unless kept_ is set, the destructor removes the file and then its
 * folder.
 */
#include "shell/updater/package_file.hpp"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/environment.hpp"
#include "platform/files.hpp"
#include "shell/updater/minisign.hpp"
#include "support/os_error.hpp"

namespace pelmo::shell::updater {

namespace {

std::string errno_text() { return os_error_text_from_errno(errno); }

std::expected<Blake2b512Digest, std::string> blake2b512_of(int fd) {
  // Rewinds first, because the descriptor's offset may not be at the start.
  if (::lseek(fd, 0, SEEK_SET) != 0) return std::unexpected(errno_text());
  Blake2b512 hash;
  std::vector<char> buffer(65536);
  for (;;) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0) {
      // A read interrupted by a signal is retried instead of failing the digest.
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
  // A zero-length mmap fails, so an empty file is verified as empty bytes without mapping.
  if (size == 0) return verify_minisign(public_key, signature, {});
  void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (mapped == MAP_FAILED) return std::unexpected(errno_text());
  ::madvise(mapped, size, MADV_SEQUENTIAL);
  // The view points into the mapping, so the mapping is removed only after verification has
  // returned.
  auto verified = verify_minisign(public_key, signature, std::string_view(static_cast<const char*>(mapped), size));
  ::munmap(mapped, size);
  return verified;
}

}  // namespace

std::expected<std::unique_ptr<PackageFile>, std::string> PackageFile::create(std::string_view file_name) {
  // A folder of the user's own is private only where no one else can rename it and put theirs in
  // its place: neither in the temporary folder nor in any folder or link above it.
  auto temporary = platform::open_user_temporary_folder();
  if (!temporary) return std::unexpected(temporary.error());
  auto folder = temporary->new_private_folder("pelmo-update-");
  if (!folder) return std::unexpected(folder.error());
  std::filesystem::path name{std::string(file_name)};
  auto file = folder->open_no_follow(name, platform::WritableFile::Mode::truncate);
  // If the file cannot be opened, the folder just made is removed so nothing is left behind.
  if (!file) {
    (void)temporary->remove_empty_folder(folder->path().filename());
    return std::unexpected(file.error());
  }
  return std::unique_ptr<PackageFile>(
      new PackageFile(std::move(*temporary), std::move(*folder), std::move(name), std::move(*file)));
}

// path_ is built from folder_ after folder_ has been moved in, which relies on folder_ being
// declared before path_.
PackageFile::PackageFile(platform::Folder temporary, platform::Folder folder, std::filesystem::path name,
                         platform::WritableFile file)
    : temporary_(std::move(temporary)),
      folder_(std::move(folder)),
      name_(std::move(name)),
      path_(folder_.path() / name_),
      file_(std::move(file)) {}

PackageFile::~PackageFile() {
  (void)file_.close();
  sealed_.reset();
  if (kept_) return;
  (void)folder_.remove_file(name_);
  (void)temporary_.remove_empty_folder(folder_.path().filename());
}

std::expected<void, std::string> PackageFile::write(std::string_view bytes) { return file_.write(bytes); }

// Reads until the reader reports 0 bytes, and calls on_piece with each piece's size after that
// piece is written.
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
    // The length is checked before writing, so nothing past the stated length reaches the file.
    // With a stated length of 100, pieces of 60 and 60 reach 120, and the second piece is rejected
    // unwritten.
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
  auto sealed = folder_.open_for_reading(name_, platform::LinkInPlace::refused);
  if (!sealed) return std::unexpected(sealed.error());
  // S_IRUSR | S_IXUSR is mode 0500: the owner may read and execute, and no one may write.
  if (::fchmod(static_cast<int>(sealed->native_handle()), S_IRUSR | S_IXUSR) != 0) return std::unexpected(errno_text());
  sealed_ = std::move(*sealed);
  return {};
}

std::expected<void, std::string> PackageFile::verify(std::string_view public_key, std::string_view signature) const {
  // The signature is parsed before the sealed check, so a malformed signature is reported even
  // when the file is not sealed.
  auto parsed = parse_minisign_signature(signature);
  if (!parsed) return std::unexpected(parsed.error());
  if (!sealed_) return std::unexpected(std::string("the update package is not sealed"));
  const int fd = static_cast<int>(sealed_->native_handle());
  // The parsed algorithm decides between mapping the whole file and streaming it into a digest.
  if (!parsed->prehashed) return verify_mapped(fd, public_key, signature);
  auto digest = blake2b512_of(fd);
  if (!digest) return std::unexpected(digest.error());
  return verify_minisign_digest(public_key, signature, *digest);
}

}  // namespace pelmo::shell::updater
