#include "commands/codex_config.hpp"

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

constexpr std::string_view auth_file = "auth.json";
// Count of backups per file that prune_config_backups leaves, besides a spared one that falls
// among the oldest.
constexpr std::size_t backups_kept = 3;

}  // namespace

// With an empty suffix this gives the common prefix of every backup of the file, which
// list_config_backups matches on.
std::string backup_name(std::string_view file_name, std::string_view suffix) {
  return std::string(file_name) + ".pelmo-backup-" + std::string(suffix);
}

namespace {

// config.toml as an editable document: a missing, unreadable or non-UTF-8 file, and a text that
// does not parse, all give an empty document (the backup holds what was there).
toml_edit::Document read_config_document(const fs::path& path) {
  auto text = read_utf8_file(path);
  if (!text) return {};
  auto document = toml_edit::Document::from_text(std::move(*text));
  if (!document) return {};
  return std::move(*document);
}

}  // namespace

std::expected<void, std::string> validate_recommended_config_toml(std::string_view text) {
  auto parsed = toml_edit::parse(text);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return {};
}

std::expected<void, std::string> validate_recommended_auth_json(std::string_view text) {
  auto parsed = parse_json_text(text);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return {};
}

std::expected<void, std::string> validate_backup_timestamp(std::string_view timestamp) {
  // Any path separator or drive colon could make the backup name reach outside the folder, e.g.
  // "a/b" gives "config.toml.pelmo-backup-a/b".
  const bool unsafe = timestamp.empty() || timestamp == ".." || timestamp.find_first_of("/\\:") != std::string_view::npos;
  if (unsafe) return std::unexpected("invalid backup timestamp");
  return {};
}

std::expected<void, std::string> backup_config_file(const fs::path& folder, std::string_view file_name,
                                                    std::string_view timestamp) {
  const fs::path source = folder / file_name;
  // A missing file is not an error: there is nothing to lose, so no backup is made.
  if (!entry_exists(source)) return {};
  // Made whole under a hidden name first: the prune counts every file of the backup name as a
  // backup, so a cut-off copy must never carry it.
  return copy_file_atomically(source, folder / text::path_from_utf8(backup_name(file_name, timestamp)));
}

std::expected<std::string, std::string> merge_auth_json(const fs::path& folder, std::string_view recommended) {
  // An unreadable or unparsable auth.json counts as an empty object; only a file that parses to a
  // non-object is refused below.
  nlohmann::json existing = nlohmann::json::object();
  if (auto text = read_utf8_file(folder / auth_file)) {
    if (auto parsed = parse_json_text(*text)) existing = std::move(*parsed);
  }
  auto rec = parse_json_text(recommended);
  if (!rec) return std::unexpected(std::move(rec.error()));
  // The recommended text must be an object with a string key; anything else fails before the
  // existing file is looked at.
  const auto key = rec->is_object() ? rec->find("OPENAI_API_KEY") : rec->end();
  if (!rec->is_object() || key == rec->end() || !key->is_string())
    return std::unexpected("recommended OPENAI_API_KEY is missing");
  if (!existing.is_object()) return std::unexpected("existing auth root must be a JSON object");
  // Only the key and, when given as a string, auth_mode are overwritten; every other existing key
  // survives, and the output is written sorted.
  existing["OPENAI_API_KEY"] = *key;
  if (const auto mode = rec->find("auth_mode"); mode != rec->end() && mode->is_string()) existing["auth_mode"] = *mode;
  return json::write_pretty_sorted(existing);
}

std::expected<std::vector<fs::path>, std::string> list_config_backups(const fs::path& folder,
                                                                      std::string_view prefix) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::unexpected(os_error_text(ec));
  std::vector<fs::path> out;
  // An error while iterating ends the listing quietly and returns the entries found so far.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code entry_ec;
    // symlink_status, not status, so a symlink carrying a backup name is never listed and so never
    // removed.
    const auto status = it->symlink_status(entry_ec);
    if (entry_ec || status.type() != fs::file_type::regular) continue;
    const auto name = text::path_unicode_text(it->path().filename());
    // Names that cannot be turned into Unicode text are skipped rather than failing the listing.
    if (!name || !name->starts_with(prefix)) continue;
    out.push_back(it->path());
  }
  return out;
}

std::expected<void, std::string> prune_config_backups(const fs::path& folder, std::string_view file_name,
                                                      std::optional<std::string> spare) {
  auto backups = list_config_backups(folder, backup_name(file_name, ""));
  if (!backups) return std::unexpected(std::move(backups.error()));
  // Names compare as text, so the oldest are the smallest suffixes. With five backups, excess is 2
  // and the two smallest go; if one of them is the spare, four remain.
  std::stable_sort(backups->begin(), backups->end(), [](const fs::path& a, const fs::path& b) {
    return text::path_text(a.filename()) < text::path_text(b.filename());
  });
  if (backups->size() <= backups_kept) return {};
  const std::size_t excess = backups->size() - backups_kept;
  for (std::size_t i = 0; i < excess; ++i) {
    const auto& path = (*backups)[i];
    if (spare && text::path_text(path.filename()) == *spare) continue;
    // The first removal that fails stops the prune, leaving the later excess backups in place.
    if (auto removed = remove_file(path); !removed) return removed;
  }
  return {};
}

bool check_codex_config(const fs::path& folder, std::string_view config_toml, std::string_view auth_json) {
  const auto config = read_utf8_file(folder / config_file);
  const auto auth = read_utf8_file(folder / auth_file);
  if (!config || !auth) return false;
  const auto url = read_provider_base_url(*config);
  const auto rec_url = read_provider_base_url(config_toml);
  const auto key = read_openai_api_key(*auth);
  const auto rec_key = read_openai_api_key(auth_json);
  // Both files must be readable, and the base URL and the API key must be present in both and
  // equal.
  if (!url || !rec_url || !key || !rec_key || *url != *rec_url || *key != *rec_key) return false;
  // auth_mode and the locale are compared only when the recommended text sets them, so an unset
  // one matches anything.
  if (const auto rec_mode = read_auth_mode(auth_json); rec_mode && read_auth_mode(*auth) != rec_mode) return false;
  if (const auto rec_locale = read_locale_override(config_toml); rec_locale && read_locale_override(*config) != rec_locale)
    return false;
  return true;
}

std::expected<void, std::string> apply_codex_config(const fs::path& folder, const std::string& timestamp,
                                                    std::string_view config_toml, std::string_view auth_json) {
  // All three inputs are checked before any folder, backup or file is created, so a bad input
  // leaves the disk untouched.
  if (auto ok = validate_backup_timestamp(timestamp); !ok) return ok;
  if (auto ok = validate_recommended_config_toml(config_toml); !ok) return ok;
  if (auto ok = validate_recommended_auth_json(auth_json); !ok) return ok;
  if (auto ok = create_folders(folder); !ok) return ok;
  // Backups come before the merge reads the files, so each backup holds the text as it was before
  // this run.
  if (auto ok = backup_config_file(folder, config_file, timestamp); !ok) return ok;
  if (auto ok = backup_config_file(folder, auth_file, timestamp); !ok) return ok;

  toml_edit::Document document = read_config_document(folder / config_file);
  const auto recommended = toml_edit::parse(config_toml);
  // Already validated above; parsed again here for the table the merge needs.
  if (!recommended) return std::unexpected(recommended.error());
  if (auto ok = merge_recommended_config(document, *recommended); !ok) return ok;
  auto auth = merge_auth_json(folder, auth_json);
  if (!auth) return std::unexpected(std::move(auth.error()));

  // Each file is replaced whole; auth.json holds the API key and is the user's alone.
  if (auto ok = platform::write_file_atomically(folder / config_file, document.text(), platform::FileAccess::kept); !ok)
    return ok;
  // config.toml is already replaced by the time this write runs.
  if (auto ok = platform::write_file_atomically(folder / auth_file, *auth, platform::FileAccess::owner_only); !ok)
    return ok;
  // This run's backup name is spared, so it survives even when older backups outnumber the kept
  // three.
  if (auto ok = prune_config_backups(folder, config_file, backup_name(config_file, timestamp)); !ok) return ok;
  return prune_config_backups(folder, auth_file, backup_name(auth_file, timestamp));
}

std::expected<ipc::CodexConfigCheckResult, std::string> check_pelmo_codex_config(const ipc::CodexConfigInput& input) {
  auto folder = resolve_user_path(input.configRoot);
  if (!folder) return std::unexpected(std::move(folder.error()));
  return ipc::CodexConfigCheckResult{text::path_text(*folder),
                                     check_codex_config(*folder, input.configToml, input.authJson)};
}

std::expected<ipc::CodexConfigInitResult, std::string> initialize_pelmo_codex_config(
    const ipc::CodexConfigInput& input) {
  auto folder = resolve_user_path(input.configRoot);
  if (!folder) return std::unexpected(std::move(folder.error()));
  // Taken before applying, since applying creates both files; true whenever at least one existed
  // and so was backed up.
  const bool backup_created = entry_exists(*folder / config_file) || entry_exists(*folder / auth_file);
  if (auto ok = apply_codex_config(*folder, input.timestamp, input.configToml, input.authJson); !ok)
    return std::unexpected(std::move(ok.error()));
  return ipc::CodexConfigInitResult{text::path_text(*folder), backup_created};
}

std::expected<void, std::string> repair_desktop_locale(const fs::path& folder, std::string_view locale,
                                                       std::string_view stamp) {
  if (auto ok = create_folders(folder); !ok) return ok;
  const fs::path path = folder / config_file;
  toml_edit::Document document;
  if (entry_exists(path)) {
    // A file that cannot be read as UTF-8 text is handled like one that does not parse: it is
    // backed up before it is replaced, so nothing is lost.
    const auto text = read_utf8_file(path);
    // Nothing is written when the locale already matches, so a repeated repair leaves the file
    // untouched.
    if (text && read_locale_override(*text) == locale) return {};
    // A failed read is turned into a failed parse so that both take the same backup branch below.
    auto parsed = text ? toml_edit::Document::from_text(*text)
                       : std::expected<toml_edit::Document, std::string>(std::unexpect, text.error());
    if (parsed) {
      // A document that parses is edited in place, keeping all its other content.
      document = std::move(*parsed);
    } else if (auto ok = copy_file_atomically(path, folder / backup_name(config_file, std::string("desktop-repair-") +
                                                                                           std::string(stamp)));
               !ok) {
      return ok;
    }
  }
  // Reached with an empty document when the file was missing or could not be parsed, so the
  // written file then holds only the locale.
  set_locale_override(document, locale);
  return platform::write_file_atomically(path, document.text(), platform::FileAccess::kept);
}

}  // namespace pelmo::commands
