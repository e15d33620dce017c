// Codex's configuration files (config.toml, auth.json) with their backups, and the switch of the
// Codex desktop interface to Chinese.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <toml++/toml.h>

#include "ipc/records.hpp"
#include "support/toml_edit.hpp"

namespace pelmo::commands {

// ---- Command bodies --------------------------------------------------------------------------

std::expected<ipc::CodexConfigCheckResult, std::string> check_pelmo_codex_config(const ipc::CodexConfigInput& input);
std::expected<ipc::CodexConfigInitResult, std::string> initialize_pelmo_codex_config(const ipc::CodexConfigInput& input);
std::expected<ipc::CodexDesktopResult, std::string> prepare_pelmo_codex_desktop(const ipc::CodexDesktopInput& input);

// ---- Steps -----------------------------------------------------------------------------------

bool check_codex_config(const std::filesystem::path& folder, std::string_view config_toml, std::string_view auth_json);

std::expected<void, std::string> apply_codex_config(const std::filesystem::path& folder, const std::string& timestamp,
                                                    std::string_view config_toml, std::string_view auth_json);

std::expected<void, std::string> validate_recommended_config_toml(std::string_view text);
std::expected<void, std::string> validate_recommended_auth_json(std::string_view text);

// Refuses a backup suffix that could name a file outside the configuration folder.
std::expected<void, std::string> validate_backup_timestamp(std::string_view timestamp);

// Copies <file> to "<file>.pelmo-backup-<timestamp>" when it exists; a missing file is skipped.
std::expected<void, std::string> backup_config_file(const std::filesystem::path& folder, std::string_view file_name,
                                                    std::string_view timestamp);

// Steps 6 to 10 of the initialisation: the owned keys of the recommended text into the document.
std::expected<void, std::string> merge_recommended_config(toml_edit::Document& document, const toml::table& recommended);

std::expected<std::string, std::string> merge_auth_json(const std::filesystem::path& folder,
                                                        std::string_view recommended);

void set_locale_override(toml_edit::Document& document, std::string_view locale);

// Keeps the three greatest backup names of the file. `spare` (this run's own backup name) is never
// deleted, so an initialisation always leaves the backup of what it replaced.
std::expected<void, std::string> prune_config_backups(const std::filesystem::path& folder, std::string_view file_name,
                                                      std::optional<std::string> spare = std::nullopt);

// The plain files of the folder whose names begin with `prefix`, in listing order.
std::expected<std::vector<std::filesystem::path>, std::string> list_config_backups(
    const std::filesystem::path& folder, std::string_view prefix);

// "<file>.pelmo-backup-<suffix>".
std::string backup_name(std::string_view file_name, std::string_view suffix);
inline constexpr std::string_view config_file = "config.toml";

std::optional<std::string> read_provider_base_url(std::string_view config_toml);
std::optional<std::string> read_locale_override(std::string_view config_toml);
std::optional<std::string> read_openai_api_key(std::string_view auth_json);
std::optional<std::string> read_auth_mode(std::string_view auth_json);

std::expected<void, std::string> repair_desktop_locale(const std::filesystem::path& folder, std::string_view locale,
                                                       std::string_view stamp);

}  // namespace pelmo::commands
