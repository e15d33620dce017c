/*
 * Mounts a size-limited tmpfs on a fresh folder so a test can run out of disk space, then fills it
 * with one filler file that is cut back to leave a chosen number of free pages. make_room deletes
 * the filler, and the destructor detaches the mount only when the constructor's mount succeeded.
 */
#include "testkit/small_disk.hpp"

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace pelmo::testkit {

SmallDisk::SmallDisk(std::size_t bytes) : path_(dir_.path() / "disk") {
  std::filesystem::create_directory(path_);
  const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
  // On failure the errno text goes into unavailable_ and mounted_ stays false, so the destructor
  // never tries to unmount a folder that was never mounted.
  if (::mount("pelmo-small-disk", path_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
    unavailable_ = std::string("cannot mount a small tmpfs here: ") + std::strerror(errno);
    return;
  }
  mounted_ = true;
}

SmallDisk::~SmallDisk() {
  // MNT_DETACH detaches lazily, so teardown does not fail if a file on the disk is still open.
  if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
}

bool SmallDisk::fill_leaving(std::size_t pages) {
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::filesystem::path filler = path_ / ".filler";
  const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const std::vector<char> block(page, 'f');
  bool full = false;
  for (;;) {
    const auto written = ::write(fd, block.data(), block.size());
    // Keep writing whole pages until a write returns zero or fails. Only a failure with ENOSPC
    // counts as "full"; any other error makes the call return false.
    if (written > 0) continue;
    full = written < 0 && errno == ENOSPC;
    break;
  }
  const off_t size = ::lseek(fd, 0, SEEK_END);
  // What the last write put into a page of its own is dropped with it: whole pages remain.
  const off_t kept = static_cast<off_t>((static_cast<std::size_t>(size) / page) * page) -
                     static_cast<off_t>(pages * page);
  // If fewer whole pages were written than are to be freed, kept is negative and no truncation
  // happens, so the call reports failure. Example: page 4096, size 10000, pages 1 gives 8192 whole
  // bytes and kept 4096, which frees two pages' worth of filler.
  const bool cut = kept >= 0 && ::ftruncate(fd, kept) == 0;
  ::close(fd);
  return full && cut;
}

void SmallDisk::make_room() { std::filesystem::remove(path_ / ".filler"); }

}  // namespace pelmo::testkit
