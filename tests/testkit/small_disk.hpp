// A small file system of its own (tmpfs) that a test can fill up: mounted on a fresh folder and
// unmounted at the end of the scope. Mounting needs root; where it is not allowed, `unavailable`
// says why and the test skips.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include "testkit/scoped_env.hpp"

namespace pelmo::testkit {

class SmallDisk {
 public:
  explicit SmallDisk(std::size_t bytes);
  ~SmallDisk();
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Empty once mounted; else the reason it could not be.
  const std::string& unavailable() const { return unavailable_; }

  // Fills the disk with one file (".filler" at its top) until only `pages` pages are free.
  // False when the disk could not be filled.
  bool fill_leaving(std::size_t pages);
  // Removes the filler again.
  void make_room();

 private:
  ::testkit::TempDir dir_;
  std::filesystem::path path_;
  std::string unavailable_;
  bool mounted_ = false;
};

}  // namespace pelmo::testkit
