#include "commands/scenarios.hpp"

#include <algorithm>
#include <system_error>

#include "commands/codex_files.hpp"
#include "platform/files.hpp"
#include "support/json.hpp"
#include "support/os_error.hpp"
#include "support/text.hpp"
#include "support/user_path.hpp"

namespace pelmo::commands {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view marker_name = ".pelmo-managed";
constexpr std::string_view marker_text = "true\n";

bool is_id_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// The entries of `source`, copied into the folder `target`. Each sub-folder is made on its own,
// never with missing parents, so once `target` is taken away the copy fails instead of going on
// in a new folder that lacks what was copied before.
std::expected<void, std::string> copy_entries(const fs::path& source, const fs::path& target) {
  std::error_code ec;
  fs::directory_iterator it(source, ec);
  if (ec) return std::unexpected(os_error_text(ec));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(os_error_text(ec));
    const auto status = it->symlink_status(ec);
    if (ec) return std::unexpected(os_error_text(ec));
    const fs::path destination = target / it->path().filename();
    if (fs::is_symlink(status)) continue;
    if (fs::is_directory(status)) {
      if (auto ok = platform::create_folder(destination); !ok) return ok;
      if (auto ok = copy_entries(it->path(), destination); !ok) return ok;
    } else if (auto ok = copy_file_replacing(it->path(), destination); !ok) {
      return ok;
    }
  }
  if (ec) return std::unexpected(os_error_text(ec));
  return {};
}

// Folders that an earlier install of the id left when it was cut short: hidden, named after the
// id as only create_folder_beside names them, so nothing of the user's is among them. Called only
// while the install holds the folder's lock, so none of them belongs to an install still running.
void remove_leftover_staging(const fs::path& target_root, std::string_view id) {
  const std::string prefix = "." + std::string(id) + ".pelmo-";
  std::error_code ec;
  for (fs::directory_iterator it(target_root, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const auto name = text::path_unicode_text(it->path().filename());
    std::error_code entry_ec;
    if (!name || !name->starts_with(prefix) || it->symlink_status(entry_ec).type() != fs::file_type::directory) continue;
    static_cast<void>(platform::remove_tree(it->path()));
  }
}

// Builds the scenario's folder with `fill` beside the installed one, under a hidden name that no
// listing of the skills takes for a scenario, marks it, and only then puts it in the installed
// one's place. An installed folder must carry the marker. A failure removes what was built and
// leaves the installed folder as it was. Installs of one id run one after the other, in this
// process or another: each waits for the one before to end.
template <typename Fill>
std::expected<void, std::string> install_folder(const fs::path& target_root, std::string_view id, Fill fill) {
  const fs::path folder = target_root / text::path_from_utf8(id);
  if (entry_exists(folder)) {
    if (auto ok = ensure_managed_scenario(folder); !ok) return ok;
  }
  if (auto ok = create_folders(target_root); !ok) return ok;
  auto lock = platform::FolderLock::acquire(folder);
  if (!lock) return std::unexpected(std::move(lock.error()));
  remove_leftover_staging(target_root, id);
  auto staged = platform::create_folder_beside(folder);
  if (!staged) return std::unexpected(std::move(staged.error()));
  auto built = fill(*staged);
  if (built) built = write_file(*staged / marker_name, marker_text);
  if (built) built = platform::replace_folder(*staged, folder);
  if (!built) static_cast<void>(platform::remove_tree(*staged));
  return built;
}

}  // namespace

std::expected<void, std::string> validate_scenario_id(std::string_view id) {
  if (id.empty() || !std::all_of(id.begin(), id.end(), is_id_char)) return std::unexpected("invalid scenario id");
  return {};
}

std::expected<void, std::string> ensure_managed_scenario(const fs::path& folder) {
  if (!entry_exists(folder / marker_name)) return std::unexpected("scenario is not managed by Pelmo");
  return {};
}

std::expected<void, std::string> copy_dir_recursive(const fs::path& source, const fs::path& target) {
  if (auto ok = create_folders(target); !ok) return ok;
  return copy_entries(source, target);
}

std::string scenario_manifest_text(const ipc::ScenarioInstallTemplate& scenario) {
  const nlohmann::json manifest = {
      {"description", scenario.description},
      {"id", scenario.id},
      {"install", {{"directoryName", scenario.id}, {"target", "codex-skill"}}},
      {"managedBy", "pelmo"},
      {"selectedByDefault", true},
      {"title", scenario.title},
      {"version", scenario.version},
  };
  return json::write_compact_sorted(manifest);
}

std::string scenario_skill_text(const ipc::ScenarioInstallTemplate& scenario) {
  return "---\nname: " + scenario.id + "\ndescription: " + scenario.description + "\n---\n\n# " + scenario.title +
         "\n\n" + scenario.description + "\n";
}

std::expected<void, std::string> install_scenario_from_template(const ipc::ScenarioInstallTemplate& scenario,
                                                                const fs::path& target_root) {
  if (auto ok = validate_scenario_id(scenario.id); !ok) return ok;
  return install_folder(target_root, scenario.id, [&](const fs::path& folder) -> std::expected<void, std::string> {
    if (auto ok = write_file(folder / "manifest.json", scenario_manifest_text(scenario)); !ok) return ok;
    return write_file(folder / "SKILL.md", scenario_skill_text(scenario));
  });
}

std::expected<void, std::string> install_scenario_from_source(const fs::path& source, const fs::path& target_root,
                                                              std::string_view id) {
  if (auto ok = validate_scenario_id(id); !ok) return ok;
  auto text = read_utf8_file(source / "manifest.json");
  if (!text) return std::unexpected(std::move(text.error()));
  auto manifest = parse_json_text(*text);
  if (!manifest) return std::unexpected(std::move(manifest.error()));
  const auto managed_by = manifest->is_object() ? manifest->find("managedBy") : manifest->end();
  if (!manifest->is_object() || managed_by == manifest->end() || *managed_by != "pelmo")
    return std::unexpected("scenario manifest is not managed by Pelmo");
  // The marker written after the copy replaces one that came with it.
  return install_folder(target_root, id, [&](const fs::path& folder) { return copy_dir_recursive(source, folder); });
}

std::expected<ipc::ScenarioInstallResult, std::string> install_selected_pelmo_scenarios(
    const ipc::ScenarioInstallInput& input) {
  auto source_root = resolve_user_path(input.sourceRoot);
  if (!source_root) return std::unexpected(std::move(source_root.error()));
  auto target_root = resolve_user_path(input.targetRoot);
  if (!target_root) return std::unexpected(std::move(target_root.error()));
  ipc::ScenarioInstallResult result;
  for (const auto& id : input.scenarioIds) {
    const fs::path source = *source_root / text::path_from_utf8(id);
    if (entry_exists(source)) {
      if (auto ok = install_scenario_from_source(source, *target_root, id); !ok)
        return std::unexpected(std::move(ok.error()));
    } else {
      const auto found = std::find_if(input.scenarios.begin(), input.scenarios.end(),
                                      [&](const ipc::ScenarioInstallTemplate& t) { return t.id == id; });
      if (found == input.scenarios.end()) return std::unexpected("scenario template not found: " + id);
      if (auto ok = install_scenario_from_template(*found, *target_root); !ok)
        return std::unexpected(std::move(ok.error()));
    }
    result.installedIds.push_back(id);
  }
  return result;
}

}  // namespace pelmo::commands
