// The input records that commands read from the page and the result records they answer with.
// Readers (object and array forms, the exact error texts) and the compact JSON writer live in
// records.cpp; field order here is the declared order of the JSON forms.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace pelmo::ipc {

// ---- Input records -------------------------------------------------------------------------

struct CodexDesktopLaunchInput {
  std::optional<std::string> accessToken;
  std::optional<std::string> relayBaseUrl;
  std::optional<std::string> workspaceRoot;
  bool restart = true;
};

struct CodexDesktopInput {
  std::string configRoot;
  std::string locale;
  std::string workspaceRoot;
  bool restart = false;
};

struct CodexConfigInput {
  std::string configRoot;
  std::string timestamp;
  std::string configToml;
  std::string authJson;
};

struct ScenarioInstallTemplate {
  std::string id;
  std::string title;
  std::string description;
  std::string version;
};

struct ScenarioInstallInput {
  std::string sourceRoot;
  std::string targetRoot;
  std::vector<std::string> scenarioIds;
  std::vector<ScenarioInstallTemplate> scenarios;
};

struct InstallerDownloadInput {
  std::string url;
  std::string fileName;
  std::optional<std::string> sha256;
};

// Reads a record from the value of "input": an object by key (keys visited in byte order; keys
// the record does not declare are ignored) or an array by position. The error is the reader's
// detail text (for example "missing field `configRoot`"), which the dispatcher wraps in its
// invalid-args text. Defined for the six records above.
template <typename Record>
std::expected<Record, std::string> read_record(const nlohmann::json& value);

// How the reader names a value that does not fit: "null", "boolean `true`", "integer `5`",
// "floating point `1.5`", "string \"a\"", "sequence", "map".
std::string describe_value(const nlohmann::json& value);

// "invalid type: <describe_value(value)>, expected <expected>".
std::string invalid_type_text(const nlohmann::json& value, std::string_view expected);

// ---- Result records ------------------------------------------------------------------------

struct CodexInstallation {
  bool installed = false;
  std::optional<std::string> path;
  std::string platform = "windows";
};

struct ConfigProxyStatus {
  bool enabled = false;
  std::vector<std::string> allowedHosts;
  std::vector<std::string> blockedHosts;
  std::uint64_t bytesProxied = 0;
  std::string closedReason;
};

struct CodexDesktopLaunchResult {
  CodexInstallation launched;
  ConfigProxyStatus configProxy;
};

struct CodexDesktopResult {
  std::string configRoot;
  std::string locale;
  std::string workspaceRoot;
  bool desktopCacheSeeded = false;
  std::optional<CodexInstallation> launched;
};

struct CodexConfigCheckResult {
  std::string configRoot;
  bool matches = false;
};

struct CodexConfigInitResult {
  std::string configRoot;
  bool backupCreated = false;
};

struct ScenarioInstallResult {
  std::vector<std::string> installedIds;
};

struct OpenedInstaller {
  std::string path;
};

struct DownloadedInstaller {
  std::string path;
  std::string sha256;
};

// Payload of the event "pelmo://installer-download-progress".
struct DownloadProgress {
  std::string fileName;
  std::string phase;
  std::uint64_t downloadedBytes = 0;
  std::optional<std::uint64_t> totalBytes;
  std::optional<std::uint64_t> percent;
  std::optional<std::uint64_t> bytesPerSecond;
};

// Each result record as an ordered JSON value (members in declared order); write it with
// json::write_compact (support/json.hpp).
nlohmann::ordered_json to_json(const CodexInstallation& r);
nlohmann::ordered_json to_json(const ConfigProxyStatus& r);
nlohmann::ordered_json to_json(const CodexDesktopLaunchResult& r);
nlohmann::ordered_json to_json(const CodexDesktopResult& r);
nlohmann::ordered_json to_json(const CodexConfigCheckResult& r);
nlohmann::ordered_json to_json(const CodexConfigInitResult& r);
nlohmann::ordered_json to_json(const ScenarioInstallResult& r);
nlohmann::ordered_json to_json(const OpenedInstaller& r);
nlohmann::ordered_json to_json(const DownloadedInstaller& r);
nlohmann::ordered_json to_json(const DownloadProgress& r);

}  // namespace pelmo::ipc
