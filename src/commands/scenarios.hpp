// Installation of scenarios (skill packages) into Codex's skills folder. Only folders that carry
// the marker ".pelmo-managed" are ever replaced.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "ipc/records.hpp"

namespace pelmo::commands {

std::expected<ipc::ScenarioInstallResult, std::string> install_selected_pelmo_scenarios(
    const ipc::ScenarioInstallInput& input);

std::expected<void, std::string> install_scenario_from_source(const std::filesystem::path& source,
                                                              const std::filesystem::path& target_root,
                                                              std::string_view id);

std::expected<void, std::string> install_scenario_from_template(const ipc::ScenarioInstallTemplate& scenario,
                                                                const std::filesystem::path& target_root);

// Not empty; ASCII letters, digits, "-" and "_" only.
std::expected<void, std::string> validate_scenario_id(std::string_view id);

std::expected<void, std::string> ensure_managed_scenario(const std::filesystem::path& folder);

// Symbolic links are skipped; the first failure ends the copy, and what was copied stays. Only
// `target` is created with its missing parents: a sub-folder is made in the folder the copy made
// for it, so a copy whose target is taken away fails.
std::expected<void, std::string> copy_dir_recursive(const std::filesystem::path& source,
                                                    const std::filesystem::path& target);

// The template folder's two texts, byte for byte.
std::string scenario_manifest_text(const ipc::ScenarioInstallTemplate& scenario);
std::string scenario_skill_text(const ipc::ScenarioInstallTemplate& scenario);

}  // namespace pelmo::commands
