// Reading the update endpoint's reply: the manifest, the version order and the package for this platform.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace pelmo::shell::updater {

struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;  // dot-separated identifiers after "-"
  std::vector<std::string> build;        // dot-separated identifiers after "+"
};

std::expected<SemanticVersion, std::string> parse_semantic_version(std::string_view text);

// Order by major, minor, patch, then pre-release (a version without one is greater), then build
// metadata (a version without it is smaller). Negative, zero or positive.
int compare_versions(const SemanticVersion& a, const SemanticVersion& b);

// True for an RFC 3339 date-time such as "2026-05-01T10:00:00Z" or "2026-05-01T10:00:00.5+08:00".
bool is_rfc3339_date_time(std::string_view text);

// An update that the endpoint offers for this platform.
struct Update {
  std::string current_version;
  std::string version;
  std::optional<std::string> date;  // "pub_date" as given
  std::optional<std::string> body;  // "notes"
  std::string download_url;
  std::string signature;  // base64 of the package's minisign signature file
  nlohmann::json raw_json;
};

// The manifest keys of this build's platform, in the order they are looked up.
std::span<const std::string_view> platform_keys();

// The endpoint's reply: 204 is no update, another 2xx carries the manifest, anything else fails.
// None when no newer version than `current_version` is offered.
std::expected<std::optional<Update>, std::string> read_update_reply(int status, std::string_view body,
                                                                    std::string_view current_version,
                                                                    std::span<const std::string_view> keys);

// The update object the page receives from a check; `rid` is the shell's resource id of the update.
nlohmann::json update_object(const Update& update, std::uint32_t rid);

}  // namespace pelmo::shell::updater
