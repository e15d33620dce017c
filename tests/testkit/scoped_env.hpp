// Test helpers: an environment variable set or unset for one scope, and a fresh folder that is
// removed with everything in it at the end of the scope.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace testkit {

class ScopedEnv {
 public:
  // Sets `name` to `value`, or unsets it for none; the old state comes back at the end.
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Reads a whole file; empty when it cannot be read.
std::string read_file(const std::filesystem::path& file);

// The names in a folder, sorted (a temporary file left behind shows here); none when it is missing.
std::vector<std::string> names_in(const std::filesystem::path& folder);

}  // namespace testkit
