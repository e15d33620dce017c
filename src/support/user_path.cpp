#include "support/user_path.hpp"

#include <cstdlib>
#include <optional>

#include "support/text.hpp"

namespace pelmo {
namespace {

// An environment variable that is set and valid Unicode (empty is a value).
std::optional<std::string> environment_text(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !text::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

std::filesystem::path join(const std::string& directory, std::string_view rest) {
  return std::filesystem::path(directory) / std::filesystem::path(std::string(rest));
}

}  // namespace

std::expected<std::filesystem::path, std::string> resolve_user_path(std::string_view raw) {
  const std::string_view trimmed = text::trim(raw);
  if (trimmed.empty()) return std::unexpected(std::string("path is required"));

  if (trimmed.starts_with("%USERPROFILE%\\") || trimmed.starts_with("%USERPROFILE%/")) {
    const auto profile = environment_text("USERPROFILE");
    if (!profile) return std::unexpected(std::string("user profile directory is not available"));
    return join(*profile, trimmed.substr(14));
  }
  if (trimmed.starts_with("~/")) {
    auto home = environment_text("HOME");
    if (!home) home = environment_text("USERPROFILE");
    if (!home) return std::unexpected(std::string("home directory is not available"));
    return join(*home, trimmed.substr(2));
  }
  return std::filesystem::path(std::string(trimmed));
}

}  // namespace pelmo
