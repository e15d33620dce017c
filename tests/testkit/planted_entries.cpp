/*
 * Names and creates each kind of Planted entry at a given path; every case reports success as a
 * bool instead of throwing.
 */
#include "testkit/planted_entries.hpp"

#include <unistd.h>

#include <fstream>
#include <system_error>

namespace pelmo::testkit {

std::string_view planted_name(Planted what) {
  switch (what) {
    case Planted::symbolic_link: return "symbolic link";
    case Planted::other_users_folder: return "another user's folder";
    case Planted::plain_file: return "plain file";
  }
  return "?";
}

bool plant(const std::filesystem::path& path, Planted what) {
  std::error_code ec;
  switch (what) {
    case Planted::symbolic_link: {
      auto target = path;
      // The link points to a sibling folder named after the path plus .elsewhere, which is created
      // first.
      target += ".elsewhere";
      std::filesystem::create_directory(target, ec);
      std::filesystem::create_directory_symlink(target, path, ec);
      return !ec;
    }
    case Planted::other_users_folder: {
      constexpr uid_t nobody = 65534;
      std::filesystem::create_directory(path, ec);
      std::filesystem::permissions(path, std::filesystem::perms::all, ec);
      // The folder is made writable by all before its owner changes, and chown fails unless the
      // process is root.
      return !ec && ::chown(path.c_str(), nobody, nobody) == 0;
    }
    case Planted::plain_file:
      return static_cast<bool>(std::ofstream(path) << "planted");
  }
  return false;
}

}  // namespace pelmo::testkit
