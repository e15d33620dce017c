// Scenario folders for the tests of installs that run at once: source versions large enough for
// a copy to be caught under way, what an installed folder holds, and the folder a copy is staged in.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace pelmo::testkit {

// Every file below the folder, by its path relative to it ("/" between the parts), with its
// contents; none when the folder is missing.
using FileTree = std::map<std::string, std::string>;
FileTree files_below(const std::filesystem::path& folder);

// A source folder of the scenario `id` in `root`: its manifest and `folders` sub-folders of
// `files` files, each file naming `version`, so that two versions differ in every file (and in
// their count when `files` differs). Returns what an installed copy holds: the same and the marker.
FileTree put_scenario_version(const std::filesystem::path& root, const std::string& id, int version, int folders,
                              int files);

// The folder in `target_root` where an install of `id` stages its copy, once it holds a part of it
// (five entries).
std::optional<std::filesystem::path> staged_copy_under_way(const std::filesystem::path& target_root,
                                                           const std::string& id);

}  // namespace pelmo::testkit
