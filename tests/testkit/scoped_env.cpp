/*
 * Saves and restores environment variables, makes uniquely named temporary folders and removes
 * them, and reads files and folder listings, giving empty results when those reads fail.
 */
#include "testkit/scoped_env.hpp"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#ifdef _WIN32
#include <windows.h>

#include "platform/environment.hpp"
#include "support/text.hpp"
#endif

namespace testkit {
namespace {

#ifdef _WIN32
// Windows keeps the environment in UTF-16; the values here are UTF-8.
void set_variable(const std::string& name, const std::optional<std::string>& value) {
  const std::u16string wide_name = pelmo::text::to_utf16(name);
  // A missing value passes nullptr, which removes the variable.
  const std::u16string wide_value = value ? pelmo::text::to_utf16(*value) : std::u16string();
  SetEnvironmentVariableW(reinterpret_cast<const wchar_t*>(wide_name.c_str()),
                          value ? reinterpret_cast<const wchar_t*>(wide_value.c_str()) : nullptr);
}
std::optional<std::string> get_variable(const std::string& name) { return pelmo::platform::environment_text(name.c_str()); }
#else
void set_variable(const std::string& name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}
std::optional<std::string> get_variable(const std::string& name) {
  const char* old = std::getenv(name.c_str());
  if (old == nullptr) return std::nullopt;
  // The value is copied, since a later setenv may invalidate the pointer that getenv returned.
  return std::string(old);
}
#endif

}  // namespace

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // The previous value is read before the change, so the destructor restores it, unsetting the
  // variable when it was absent.
  previous_ = get_variable(name_);
  set_variable(name_, value);
}

ScopedEnv::~ScopedEnv() { set_variable(name_, previous_); }

TempDir::TempDir() {
  std::random_device random;
  const auto base = std::filesystem::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto candidate = base / ("pelmo-test-" + std::to_string(random()) + std::to_string(random()));
    // create_directory returns false when the name exists, so a collision retries with new
    // numbers, up to 100 times.
    if (std::filesystem::create_directory(candidate)) {
      path_ = candidate;
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary folder");
}

TempDir::~TempDir() {
  std::error_code ec;
  // Owner rights are added to the top folder first, so a test that took them away does not block
  // removal; errors are ignored.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

std::string read_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::vector<std::string> names_in(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  // Sorted, so tests compare listings independently of directory order.
  std::ranges::sort(names);
  return names;
}

}  // namespace testkit
