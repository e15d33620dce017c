/*
 * Builds and inspects scenario folders: it writes versioned source trees, snapshots a folder's
 * files as a map from path to contents, and looks for an install's staging folder.
 */
#include "testkit/scenario_trees.hpp"

#include <fstream>
#include <system_error>

#include "testkit/scoped_env.hpp"

namespace pelmo::testkit {

namespace fs = std::filesystem;

FileTree files_below(const fs::path& folder) {
  FileTree files;
  std::error_code ec;
  // Iteration stops at the first error, so a missing folder yields an empty map; only regular
  // files are kept.
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file()) files[it->path().lexically_relative(folder).generic_string()] = ::testkit::read_file(it->path());
  }
  return files;
}

FileTree put_scenario_version(const fs::path& root, const std::string& id, int version, int folders, int files) {
  const fs::path folder = root / id;
  fs::create_directories(folder);
  std::ofstream(folder / "manifest.json", std::ios::binary)
      << "{\"managedBy\":\"pelmo\",\"version\":" << version << "}";
  for (int part = 0; part < folders; ++part) {
    const fs::path sub = folder / ("part-" + std::to_string(part));
    fs::create_directory(sub);
    for (int file = 0; file < files; ++file) {
      std::ofstream(sub / (std::to_string(file) + ".md"), std::ios::binary)
          << "version " << version << ", file " << file << "\n";
    }
  }
  FileTree installed = files_below(folder);
  // The marker is only added to the expected tree and never written to the source. For example, 2
  // folders of 3 files give 8 entries together with the manifest.
  installed[".pelmo-managed"] = "true\n";
  return installed;
}

std::optional<fs::path> staged_copy_under_way(const fs::path& target_root, const std::string& id) {
  const std::string prefix = "." + id + ".pelmo-";
  std::error_code ec;
  for (fs::directory_iterator it(target_root, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->path().filename().string().starts_with(prefix)) continue;
    std::size_t entries = 0;
    for (fs::directory_iterator in(it->path(), ec); !ec && in != end; in.increment(ec)) {
      // For id "a" the prefix is ".a.pelmo-", and the first such folder that reaches five entries
      // is returned.
      if (++entries == 5) return it->path();
    }
  }
  return std::nullopt;
}

}  // namespace pelmo::testkit
