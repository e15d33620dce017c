/*
 * Turns a folder text from the page into a filesystem path: it trims the text, refuses it when
 * empty, replaces a leading profile or home prefix with that directory from the environment, and
 * otherwise converts the text unchanged.
 */
#include "support/user_path.hpp"

#include <optional>

#include "platform/environment.hpp"
#include "support/text.hpp"

namespace pelmo {
namespace {

using platform::environment_text;

std::filesystem::path join(const std::string& directory, std::string_view rest) {
  return text::path_from_utf8(directory) / text::path_from_utf8(rest);
}

}  // namespace

std::expected<std::filesystem::path, std::string> resolve_user_path(std::string_view raw) {
  const std::string_view trimmed = text::trim(raw);
  if (trimmed.empty()) return std::unexpected(std::string("path is required"));

  // substr(14) drops the 13-character %USERPROFILE% token plus its one separator; both slash
  // styles are accepted.
  if (trimmed.starts_with("%USERPROFILE%\\") || trimmed.starts_with("%USERPROFILE%/")) {
    const auto profile = environment_text("USERPROFILE");
    if (!profile) return std::unexpected(std::string("user profile directory is not available"));
    return join(*profile, trimmed.substr(14));
  }
  if (trimmed.starts_with("~/")) {
    auto home = environment_text("HOME");
    // HOME wins, and USERPROFILE stands in only when HOME is unset; a bare "~" or "~\" is not
    // expanded.
    if (!home) home = environment_text("USERPROFILE");
    if (!home) return std::unexpected(std::string("home directory is not available"));
    return join(*home, trimmed.substr(2));
  }
  return text::path_from_utf8(trimmed);
}

}  // namespace pelmo
