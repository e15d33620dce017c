#include "support/toml_edit.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands/codex_config.hpp"

namespace pelmo {
namespace {

using toml_edit::Document;

const std::string recommended = R"(model_provider = "pelmo"

[model_providers.pelmo]
name = "Pelmo"
base_url = "https://relay.pelmo.test/v1"
wire_api = "responses"
unrelated = "not copied"

[desktop]
localeOverride = "zh-CN"
)";

// Lines with their own line break, so CRLF endings are compared too.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    nl = nl == std::string::npos ? text.size() : nl + 1;
    out.push_back(text.substr(start, nl - start));
    start = nl;
  }
  return out;
}

bool contains(const std::string& line, const std::vector<std::string>& fragments) {
  for (const auto& f : fragments)
    if (line.find(f) != std::string::npos) return true;
  return false;
}

// What the owned edits may add: the owned keys, the headers of the owned tables, blank lines.
bool is_owned_line(std::string line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (line.empty() || line == "[desktop]" || line == "[model_providers.pelmo]") return true;
  return contains(line, {"= \"pelmo\"", "= \"Pelmo\"", "= \"https://relay.pelmo.test/v1\"", "= \"responses\"",
                         "= \"zh-CN\""});
}

struct Fixture {
  const char* name;
  std::string input;
  // Fragments naming the input lines that the edit may change or remove (owned keys, replaced values).
  std::vector<std::string> edited;
  // When set, the whole expected output.
  std::optional<std::string> expected = std::nullopt;
  // Other values that must survive: dotted path and its string value.
  std::vector<std::pair<std::string, std::string>> kept = {};
};

std::vector<Fixture> fixtures() {
  return {
      {"empty file",
       "",
       {},
       "model_provider = \"pelmo\"\n\n[model_providers.pelmo]\nname = \"Pelmo\"\n"
       "base_url = \"https://relay.pelmo.test/v1\"\nwire_api = \"responses\"\n\n[desktop]\nlocaleOverride = \"zh-CN\"\n"},
      {"comments and blank lines around the owned keys",
       "# Codex settings\n\nmodel = \"gpt-5\"  # the model\n\n# provider of the service\n"
       "[model_providers.pelmo]\n# its name\nname = \"Old\" # trailing comment\n\n"
       "base_url = \"http://old/\"\n\n# other tables\n[history]\npersistence = \"none\"\n",
       {"name = \"Old\"", "base_url = \"http://old/\""},
       "# Codex settings\n\nmodel = \"gpt-5\"  # the model\nmodel_provider = \"pelmo\"\n\n# provider of the service\n"
       "[model_providers.pelmo]\n# its name\nname = \"Pelmo\" # trailing comment\n\n"
       "base_url = \"https://relay.pelmo.test/v1\"\nwire_api = \"responses\"\n\n# other tables\n[history]\n"
       "persistence = \"none\"\n\n[desktop]\nlocaleOverride = \"zh-CN\"\n",
       {{"model", "gpt-5"}, {"history.persistence", "none"}}},
      {"CRLF line endings",
       "model = \"gpt-5\"\r\n\r\n[model_providers.pelmo]\r\nname = \"Old\"\r\n\r\n[tui]\r\nnotifications = true\r\n",
       {"name = \"Old\""},
       "model = \"gpt-5\"\r\nmodel_provider = \"pelmo\"\r\n\r\n[model_providers.pelmo]\r\nname = \"Pelmo\"\r\n"
       "base_url = \"https://relay.pelmo.test/v1\"\r\nwire_api = \"responses\"\r\n\r\n[tui]\r\nnotifications = true\r\n"
       "\r\n[desktop]\r\nlocaleOverride = \"zh-CN\"\r\n"},
      {"an existing model_provider line keeps its place",
       "model = \"o3\"\nmodel_provider = 'openai'   # was the default\napproval_policy = \"never\"\n",
       {"model_provider = 'openai'"},
       "model = \"o3\"\nmodel_provider = \"pelmo\"   # was the default\napproval_policy = \"never\"\n\n"
       "[model_providers.pelmo]\nname = \"Pelmo\"\nbase_url = \"https://relay.pelmo.test/v1\"\nwire_api = \"responses\"\n\n"
       "[desktop]\nlocaleOverride = \"zh-CN\"\n",
       {{"approval_policy", "never"}}},
      {"comments directly above the first header, no top-level keys",
       "# Codex settings\n\n# kept history\n# of every session\n[history]\npersistence = \"none\"\n",
       {},
       "# Codex settings\n\nmodel_provider = \"pelmo\"\n\n# kept history\n# of every session\n[history]\n"
       "persistence = \"none\"\n\n[model_providers.pelmo]\nname = \"Pelmo\"\nbase_url = \"https://relay.pelmo.test/v1\"\n"
       "wire_api = \"responses\"\n\n[desktop]\nlocaleOverride = \"zh-CN\"\n",
       {{"history.persistence", "none"}}},
      {"pelmo with an extra key",
       "[model_providers.pelmo]\nenv_key = \"PELMO_KEY\"\nname = \"Old\"\n\n[model_providers.other]\nname = \"Other\"\n",
       {"name = \"Old\""},
       std::nullopt,
       {{"model_providers.pelmo.env_key", "PELMO_KEY"}, {"model_providers.other.name", "Other"}}},
      {"model_providers as an inline table",
       "model = \"o3\"\nmodel_providers = { other = { name = \"Other\" }, pelmo = { name = \"Old\" } }\n[tui]\nx = 1\n",
       {"model_providers = {"}},
      {"model_providers.pelmo as an inline table in a header table",
       "[model_providers]\nother = { name = \"Other\" }\npelmo = { name = \"Old\", extra = \"gone\" }\n",
       {"pelmo = {"},
       std::nullopt,
       {{"model_providers.other.name", "Other"}}},
      {"desktop as a plain value",
       "desktop = \"yes\"\nmodel = \"o3\"\n",
       {"desktop = \"yes\""},
       "model = \"o3\"\nmodel_provider = \"pelmo\"\n\n[model_providers.pelmo]\nname = \"Pelmo\"\n"
       "base_url = \"https://relay.pelmo.test/v1\"\nwire_api = \"responses\"\n\n[desktop]\nlocaleOverride = \"zh-CN\"\n"},
      {"desktop as an inline table",
       "model = \"o3\"\ndesktop = { theme = \"dark\", localeOverride = \"en\" }\n\n[other]\nk = \"v\"\n",
       {"desktop = {"},
       std::nullopt,
       {{"other.k", "v"}}},
      {"desktop as an array of tables",
       "[[desktop]]\ntheme = \"dark\"\n[desktop.sub]\nx = 1\n\n# next\n[[desktop]]\ntheme = \"light\"\n[after]\nk = \"v\"\n",
       {"[[desktop]]", "theme = ", "[desktop.sub]", "x = 1"},
       std::nullopt,
       {{"after.k", "v"}}},
      {"dotted keys at the top level",
       "model_providers.pelmo.name = \"Old\"\nmodel_providers.pelmo.env_key = \"K\"\nmodel = \"o3\"\n"
       "desktop.localeOverride = \"en\"\n\n[tui]\nx = 1\n",
       {"model_providers.pelmo.name", "desktop.localeOverride"},
       "model_providers.pelmo.name = \"Pelmo\"\nmodel_providers.pelmo.env_key = \"K\"\n"
       "model_providers.pelmo.base_url = \"https://relay.pelmo.test/v1\"\n"
       "model_providers.pelmo.wire_api = \"responses\"\nmodel = \"o3\"\n"
       "desktop.localeOverride = \"zh-CN\"\nmodel_provider = \"pelmo\"\n\n[tui]\nx = 1\n",
       {{"model_providers.pelmo.env_key", "K"}}},
      {"dotted keys in the parent table",
       "[model_providers]\n  pelmo.name = \"Old\"\n  other.name = \"Other\"\n\n[desktop]\ntheme.name = \"dark\"\n",
       {"pelmo.name = \"Old\""},
       "model_provider = \"pelmo\"\n\n[model_providers]\n  pelmo.name = \"Pelmo\"\n"
       "  pelmo.base_url = \"https://relay.pelmo.test/v1\"\n  pelmo.wire_api = \"responses\"\n"
       "  other.name = \"Other\"\n\n[desktop]\ntheme.name = \"dark\"\nlocaleOverride = \"zh-CN\"\n",
       {{"model_providers.other.name", "Other"}, {"desktop.theme.name", "dark"}}},
      {"a parent table made by dotted keys at the top level",
       "model_providers.other.name = \"Other\"\n",
       {},
       std::nullopt,
       {{"model_providers.other.name", "Other"}}},
      {"implicitly created parents",
       "[model_providers.pelmo.headers]\nX-Test = \"1\"\n[desktop.window]\nwidth = 3\n",
       {},
       std::nullopt,
       {{"model_providers.pelmo.headers.X-Test", "1"}}},
      {"quoted keys",
       "\"model_provider\" = \"openai\"\n[\"model_providers\".'pelmo']\n\"name\" = \"Old\"\n",
       {"\"model_provider\" = \"openai\"", "\"name\" = \"Old\""}},
      {"arrays of tables elsewhere",
       "[[profiles]]\nname = \"a\"\n[[profiles]]\nname = \"b\"\n[model_providers.pelmo]\nname = \"Old\"\n[[profiles.x]]\n"
       "y = 1\n",
       {"name = \"Old\""},
       std::nullopt,
       {{"profiles[1].name", "b"}, {"profiles[1].x[0].y", ""}}},
      {"pelmo as an array of tables",
       "[[model_providers.pelmo]]\nname = \"a\"\n[[model_providers.pelmo]]\nname = \"b\"\n[model_providers.other]\nname = \"o\"\n",
       {"[[model_providers.pelmo]]", "name = \"a\"", "name = \"b\""},
       std::nullopt,
       {{"model_providers.other.name", "o"}}},
      {"multi-line strings that look like tables",
       "instructions = \"\"\"\n[model_providers.pelmo]\nname = \"fake\"\n\"\"\"\nnote = '''\n[desktop]\n'''\n"
       "[model_providers.pelmo]\nname = \"\"\"Old\nname\"\"\"\n",
       {"name = \"\"\"Old", "name\"\"\""},
       std::nullopt,
       {{"instructions", "[model_providers.pelmo]\nname = \"fake\"\n"}, {"note", "[desktop]\n"}}},
      {"arrays spanning lines and a file without a final line break",
       "notify = [\n  \"a\", # first\n  \"b\",\n]\n[model_providers.pelmo]\nname = \"Old\"",
       {"name = \"Old\""}},
      {"a byte order mark",
       "\xEF\xBB\xBFmodel_provider = \"openai\"\n[model_providers.pelmo]\nname = \"Old\"\n",
       {"model_provider = \"openai\"", "name = \"Old\""},
       "\xEF\xBB\xBFmodel_provider = \"pelmo\"\n[model_providers.pelmo]\nname = \"Pelmo\"\n"
       "base_url = \"https://relay.pelmo.test/v1\"\nwire_api = \"responses\"\n\n[desktop]\nlocaleOverride = \"zh-CN\"\n"},
      {"a key that holds a table",
       "[desktop.localeOverride]\nx = 1\n[desktop]\nkeep = \"me\"\n",
       {"[desktop.localeOverride]", "x = 1"},
       std::nullopt,
       {{"desktop.keep", "me"}}},
  };
}

std::string apply_owned_edits(Document& document) {
  const auto rec = toml_edit::parse(recommended);
  EXPECT_TRUE(rec.has_value());
  const auto merged = commands::merge_recommended_config(document, *rec);
  EXPECT_TRUE(merged.has_value()) << merged.error();
  return document.text();
}

TEST(TomlEdit, FixturesKeepEverythingOutsideTheOwnedKeys) {
  for (const auto& f : fixtures()) {
    SCOPED_TRACE(f.name);
    auto document = Document::from_text(f.input);
    ASSERT_TRUE(document.has_value()) << document.error();
    const std::string out = apply_owned_edits(*document);

    const auto parsed = toml_edit::parse(out);
    ASSERT_TRUE(parsed.has_value()) << parsed.error() << "\n" << out;
    const toml::table& root = *parsed;
    EXPECT_EQ(root["model_provider"].value_or(std::string{}), "pelmo") << out;
    EXPECT_EQ(root["model_providers"]["pelmo"]["name"].value_or(std::string{}), "Pelmo") << out;
    EXPECT_EQ(root["model_providers"]["pelmo"]["base_url"].value_or(std::string{}), "https://relay.pelmo.test/v1");
    EXPECT_EQ(root["model_providers"]["pelmo"]["wire_api"].value_or(std::string{}), "responses");
    EXPECT_FALSE(root["model_providers"]["pelmo"]["unrelated"]) << "only owned keys are copied";
    EXPECT_EQ(root["desktop"]["localeOverride"].value_or(std::string{}), "zh-CN") << out;
    EXPECT_TRUE(root["model_providers"].is_table() && !root["model_providers"].as_table()->is_inline());
    EXPECT_TRUE(root["model_providers"]["pelmo"].is_table() && !root["model_providers"]["pelmo"].as_table()->is_inline());
    EXPECT_TRUE(root["desktop"].is_table() && !root["desktop"].as_table()->is_inline());
    for (const auto& [path, value] : f.kept) {
      const auto node = root.at_path(path);
      EXPECT_TRUE(node) << path;
      if (const auto* s = node.as_string()) {
        EXPECT_EQ(s->get(), value) << path;
      }
    }

    // Every input line outside the edited keys comes out byte for byte, in order; every other
    // output line is an owned key, an owned table's header or a blank line.
    const auto in_lines = lines_of(f.input);
    const auto out_lines = lines_of(out);
    std::size_t o = 0;
    for (const auto& line : in_lines) {
      if (contains(line, f.edited)) continue;
      while (o < out_lines.size() && out_lines[o] != line) {
        EXPECT_TRUE(is_owned_line(out_lines[o])) << "unexpected output line: " << out_lines[o];
        ++o;
      }
      EXPECT_LT(o, out_lines.size()) << "input line lost or moved: " << line << "\n" << out;
      ++o;
    }
    for (; o < out_lines.size(); ++o) EXPECT_TRUE(is_owned_line(out_lines[o])) << out_lines[o];

    if (f.expected) {
      EXPECT_EQ(out, *f.expected);
    }

    // The edit is stable: applying it again changes nothing.
    auto again = Document::from_text(out);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(apply_owned_edits(*again), out);
  }
}

TEST(TomlEdit, ReplacedValuesLoseWhatTheyHeld) {
  struct Case {
    std::string input;
    std::string gone;  // a dotted path that must no longer exist
  };
  const Case cases[] = {
      {"model_providers = { pelmo = { name = \"Old\", extra = \"x\" }, other = {} }\n", "model_providers.other"},
      {"desktop = { theme = \"dark\" }\n", "desktop.theme"},
      {"[[desktop]]\ntheme = \"dark\"\n", "desktop.theme"},
      {"[model_providers]\npelmo = { extra = \"x\" }\n", "model_providers.pelmo.extra"},
      {"[[model_providers.pelmo]]\nextra = \"x\"\n", "model_providers.pelmo.extra"},
  };
  for (const auto& c : cases) {
    auto document = Document::from_text(c.input);
    ASSERT_TRUE(document.has_value());
    const auto parsed = toml_edit::parse(apply_owned_edits(*document));
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_FALSE(std::as_const(*parsed).at_path(c.gone)) << c.input;
  }
}

TEST(TomlEdit, SettingAStringEscapesIt) {
  Document document;
  document.ensure_table({"desktop"});
  document.set_string({"desktop"}, "localeOverride", "a\"b\\c\nd\x01\x7F文");
  const auto parsed = toml_edit::parse(document.text());
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  EXPECT_EQ(std::as_const(*parsed)["desktop"]["localeOverride"].value_or(std::string{}),
            "a\"b\\c\nd\x01\x7F文");
  EXPECT_EQ(document.text(), "[desktop]\nlocaleOverride = \"a\\\"b\\\\c\\nd\\u0001\\u007F文\"\n");
}

TEST(TomlEdit, ParseErrorNamesLineAndColumnWithACaret) {
  const auto bad = Document::from_text("a = 1\nb = = 2\n");
  ASSERT_FALSE(bad.has_value());
  const std::string& error = bad.error();
  EXPECT_NE(error.find("line 2, column 5"), std::string::npos) << error;
  EXPECT_NE(error.find("2 | b = = 2\n  |     ^\n"), std::string::npos) << error;

  for (const char* text : {"[a]\n[a]\n", "x = \"unterminated\n", "k = 1\nk = 2\n", "a.b = 1\n[a]\n", "\xFF = 1\n"}) {
    EXPECT_FALSE(toml_edit::parse(text).has_value()) << text;
  }
}

}  // namespace
}  // namespace pelmo
