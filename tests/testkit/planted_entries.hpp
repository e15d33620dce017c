// What another user of the machine could leave where the program makes a folder of its own.
#pragma once

#include <filesystem>
#include <string_view>

namespace pelmo::testkit {

enum class Planted {
  symbolic_link,       // a link to a folder elsewhere
  other_users_folder,  // a folder that anyone may write to, owned by another user
  plain_file,
};

// The name the tests print for it.
std::string_view planted_name(Planted what);

// Puts it at `path`; false when this process may not (changing a folder's owner needs root).
bool plant(const std::filesystem::path& path, Planted what);

}  // namespace pelmo::testkit
