// Any TOML text that parses must still parse after the owned-key edits, with the owned values set.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>

#include "commands/codex_config.hpp"
#include "support/toml_edit.hpp"

namespace {

// Parsed once, on the first call, and dereferenced unchecked, so the fixed text must parse; its
// four values are the ones the test body expects after the merge.
const toml::table& recommended() {
  static const toml::table table = *pelmo::toml_edit::parse(
      "model_provider = \"pelmo\"\n[model_providers.pelmo]\nname = \"Pelmo\"\nbase_url = \"https://r/v1\"\n"
      "wire_api = \"responses\"\n[desktop]\nlocaleOverride = \"zh-CN\"\n");
  return table;
}

void require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

// Inputs that Document::from_text refuses are skipped; for each other one the merge must succeed,
// and its written text must parse back with every recommended value present.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto document = pelmo::toml_edit::Document::from_text(std::string(reinterpret_cast<const char*>(data), size));
  if (!document) return 0;
  require(pelmo::commands::merge_recommended_config(*document, recommended()).has_value());
  const auto parsed = pelmo::toml_edit::parse(document->text());
  require(parsed.has_value());
  const toml::table& root = *parsed;
  // value_or with an empty default makes a missing or non-string key fail the comparison instead
  // of throwing.
  require(root["model_provider"].value_or(std::string{}) == "pelmo");
  require(root["model_providers"]["pelmo"]["base_url"].value_or(std::string{}) == "https://r/v1");
  require(root["model_providers"]["pelmo"]["wire_api"].value_or(std::string{}) == "responses");
  require(root["desktop"]["localeOverride"].value_or(std::string{}) == "zh-CN");
  return 0;
}
