// The URL parser against the public web-platform-tests data, for the entries about the
// schemes this system parses.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "support/url.hpp"

namespace {

// The scheme that an input names, read the way the parser reads it; none when it names none.
std::optional<std::string> named_scheme(std::string s) {
  // Tabs and newlines are dropped anywhere, so "ht\ttp:" still names "http".
  std::string cleaned;
  for (const char c : s) {
    if (c != '\t' && c != '\n' && c != '\r') cleaned += c;
  }
  std::size_t i = 0;
  while (i < cleaned.size() && static_cast<unsigned char>(cleaned[i]) <= 0x20) ++i;
  std::string scheme;
  // A scheme must start with a letter; otherwise the input is a relative reference and names none.
  if (i >= cleaned.size() || !std::isalpha(static_cast<unsigned char>(cleaned[i]))) return std::nullopt;
  for (; i < cleaned.size(); ++i) {
    const auto c = static_cast<unsigned char>(cleaned[i]);
    if (c == ':') return scheme;
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
    // The scheme is lower-cased so that "HTTPS:" counts as special. Reaching the end without a
    // colon names no scheme.
    scheme += static_cast<char>(std::tolower(c));
  }
  return std::nullopt;
}

// The data holds lone UTF-16 surrogates in "\u" escapes, which a JSON reader of UTF-8 refuses.
// A browser turns them into U+FFFD before its URL parser sees them; so does this.
std::string replace_lone_surrogates(const std::string& json) {
  const auto unit = [&](std::size_t at) -> long {
    if (at + 6 > json.size() || json[at] != '\\' || json[at + 1] != 'u') return -1;
    return std::strtol(json.substr(at + 2, 4).c_str(), nullptr, 16);
  };
  std::string out;
  for (std::size_t i = 0; i < json.size();) {
    if (json[i] != '\\') {
      out += json[i++];
      continue;
    }
    const long u = unit(i);
    if (u < 0xD800 || u > 0xDFFF) {
      out += json.substr(i, 2);  // any other escape, kept whole so "\\u" is not misread
      i += 2;
      continue;
    }
    const long next = unit(i + 6);
    // A high surrogate followed by a low one is a valid pair and is kept as all 12 characters. A
    // lone high surrogate, or any low one, becomes a single U+FFFD escape.
    if (u <= 0xDBFF && next >= 0xDC00 && next <= 0xDFFF) {
      out += json.substr(i, 12);
      i += 12;
    } else {
      out += "\\uFFFD";
      i += 6;
    }
  }
  return out;
}

// Only these four schemes are selected; file and ftp entries are skipped.
bool is_special(const std::optional<std::string>& scheme) {
  return scheme && (*scheme == "http" || *scheme == "https" || *scheme == "ws" || *scheme == "wss");
}

TEST(UrlConformance, SpecialSchemeEntriesOfTheWebPlatformTests) {
  const std::string path = std::string(PELMO_TESTDATA_DIR) + "/wpt-url/urltestdata.json";
  std::ifstream file(path);
  ASSERT_TRUE(file) << "cannot open " << path;
  const std::string raw((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const auto data = nlohmann::json::parse(replace_lone_surrogates(raw));

  int run = 0, passed = 0;
  for (const auto& entry : data) {
    if (!entry.is_object()) continue;  // comments between the entries
    const std::string input = entry.at("input").get<std::string>();
    const std::optional<std::string> base =
        entry.contains("base") && entry.at("base").is_string() ? std::optional(entry.at("base").get<std::string>()) : std::nullopt;
    const bool expect_failure = entry.value("failure", false);
    if (expect_failure) {
      const auto input_scheme = named_scheme(input);
      // Failure entries carry no href, so selection goes by the scheme the input names. A relative
      // input is selected by its base's scheme instead.
      const bool selected = is_special(input_scheme) || (!input_scheme && base && is_special(named_scheme(*base)));
      if (!selected) continue;
    } else {
      const std::string href = entry.at("href").get<std::string>();
      // Success entries are selected by the scheme of the expected href.
      if (!href.starts_with("http:") && !href.starts_with("https:") && !href.starts_with("ws:") && !href.starts_with("wss:")) {
        continue;
      }
    }
    ++run;

    std::optional<pelmo::url::Url> parsed_base;
    // The result starts as an error, so a base that does not parse counts as a failure of the
    // input. That passes a failure entry and fails a success entry with this message.
    std::expected<pelmo::url::Url, std::string> result = std::unexpected(std::string("base did not parse"));
    if (base) {
      auto b = pelmo::url::parse(*base);
      if (b) parsed_base = std::move(*b);
    }
    if (!base || parsed_base) result = pelmo::url::parse(input, parsed_base ? &*parsed_base : nullptr);

    if (expect_failure) {
      EXPECT_FALSE(result.has_value()) << "input " << nlohmann::json(input).dump() << " base "
                                       << nlohmann::json(base.value_or("(none)")).dump() << " parsed as "
                                       << (result ? result->href() : "");
      if (!result) ++passed;
    } else {
      const std::string href = entry.at("href").get<std::string>();
      EXPECT_TRUE(result.has_value() && result->href() == href)
          << "input " << nlohmann::json(input).dump() << " base " << nlohmann::json(base.value_or("(none)")).dump()
          << " expected " << href << " got " << (result ? result->href() : "error: " + result.error());
      if (result && result->href() == href) ++passed;
    }
  }
  std::printf("%d passed of %d run\n", passed, run);
  // More than 300 entries must have run, so that a selection which skipped nearly everything
  // cannot pass.
  EXPECT_GT(run, 300);
  EXPECT_EQ(passed, run);
}

}  // namespace
