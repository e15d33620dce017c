// The config.toml side of the Codex configuration: the readers and the owned-key edits.
#include <string>

#include "commands/codex_config.hpp"
#include "commands/codex_files.hpp"
#include "support/text.hpp"

namespace pelmo::commands {
namespace {

// merge_recommended_config creates and writes this table, while read_provider_base_url reads the
// same path through its own literal keys, so a change here must be mirrored there.
const toml_edit::KeyPath provider_table{"model_providers", "pelmo"};
const toml_edit::KeyPath desktop_table{"desktop"};

// Blank or white-space-only values count as absent, so the readers below return nullopt rather
// than an empty string.
std::optional<std::string> trimmed_nonempty(std::string_view value) {
  const auto trimmed = text::trim(value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// A key that is missing or holds another TOML type, such as a number or table, yields nullopt; no
// conversion is tried.
std::optional<std::string> string_at(const toml::node_view<const toml::node> node) {
  if (const auto* s = node.as_string()) return s->get();
  return std::nullopt;
}

// The parse error is dropped, so the readers treat an unparsable config.toml exactly like one
// without the key.
std::optional<toml::table> parse_quietly(std::string_view text) {
  auto parsed = toml_edit::parse(text);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

// auth.json must be a JSON object whose key holds a string; invalid JSON, another type or a blank
// string all give nullopt, and the parse error text is discarded.
std::optional<std::string> auth_string(std::string_view auth_json, const char* key) {
  const auto parsed = parse_json_text(auth_json);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto it = parsed->find(key);
  if (it == parsed->end() || !it->is_string()) return std::nullopt;
  return trimmed_nonempty(it->get_ref<const std::string&>());
}

}  // namespace

std::optional<std::string> read_provider_base_url(std::string_view config_toml) {
  const auto doc = parse_quietly(config_toml);
  if (!doc) return std::nullopt;
  const auto value = string_at((*doc)["model_providers"]["pelmo"]["base_url"]);
  if (!value) return std::nullopt;
  auto trimmed = trimmed_nonempty(*value);
  if (!trimmed) return std::nullopt;
  while (!trimmed->empty() && trimmed->back() == '/') trimmed->pop_back();
  // A value made only of slashes, such as "///", is empty after the strip and counts as absent.
  if (trimmed->empty()) return std::nullopt;
  return trimmed;
}

std::optional<std::string> read_locale_override(std::string_view config_toml) {
  const auto doc = parse_quietly(config_toml);
  if (!doc) return std::nullopt;
  const auto value = string_at((*doc)["desktop"]["localeOverride"]);
  if (!value) return std::nullopt;
  return trimmed_nonempty(*value);
}

std::optional<std::string> read_openai_api_key(std::string_view auth_json) {
  return auth_string(auth_json, "OPENAI_API_KEY");
}

std::optional<std::string> read_auth_mode(std::string_view auth_json) { return auth_string(auth_json, "auth_mode"); }

// ensure_table runs first so that the [desktop] table exists before set_string writes into it.
void set_locale_override(toml_edit::Document& document, std::string_view locale) {
  document.ensure_table(desktop_table);
  document.set_string(desktop_table, "localeOverride", locale);
}

// Only the listed keys are copied from the recommended table; every other key of the document is
// left alone. model_provider is written before the pelmo check, so on the error path the document
// has already changed at that key.
std::expected<void, std::string> merge_recommended_config(toml_edit::Document& document,
                                                          const toml::table& recommended) {
  const auto& root = recommended;
  if (const auto provider = string_at(root["model_provider"])) document.set_string({}, "model_provider", *provider);
  const auto* providers = root["model_providers"].as_table();
  // Only the presence of the pelmo entry is required; each of its three keys is optional, and one
  // that is absent or not a string keeps the document's current value.
  if (providers == nullptr || !providers->contains("pelmo"))
    return std::unexpected("recommended Pelmo model provider is missing");
  document.ensure_table(provider_table);
  const auto pelmo = root["model_providers"]["pelmo"];
  for (const char* key : {"name", "base_url", "wire_api"}) {
    if (const auto value = string_at(pelmo[key])) document.set_string(provider_table, key, *value);
  }
  // The locale is copied as given, without trimming, unlike the value that read_locale_override
  // returns.
  if (const auto locale = string_at(root["desktop"]["localeOverride"])) set_locale_override(document, *locale);
  return {};
}

}  // namespace pelmo::commands
