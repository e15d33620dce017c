/*
 * Checks the relay URL helpers. normalize_relay_base_url trims white space including U+3000 and
 * falls back to deployment::relay_base_url when no value or only white space is given. It
 * lower-cases scheme and host, drops the default port and trailing path slashes, and allows only
 * http and https. URL parse failures come back as their texts. relay_sessions_url replaces path,
 * query and fragment with one fixed sessions path.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "commands/codex_config_proxy/relay_session.hpp"
#include "pelmo/deployment.hpp"

namespace {

using pelmo::proxy::normalize_relay_base_url;
using pelmo::proxy::relay_sessions_url;

// Folds a result into one string, prefixing refusals with "error: " so values and errors share one
// expected column.
std::string outcome(const std::expected<std::string, std::string>& r) { return r ? *r : "error: " + r.error(); }

TEST(RelayBaseUrl, NormalisesOrRefuses) {
  const std::string fallback(pelmo::deployment::relay_base_url);
  struct Case {
    std::optional<std::string> input;
    std::string expected;
  } cases[] = {
      {std::nullopt, fallback},
      {"", fallback},
      {" \t\n ", fallback},
      {"\xE3\x80\x80", fallback},  // U+3000 is white space too
      {"  https://host/  ", "https://host"},
      {"\xE3\x80\x80https://host/\xE3\x80\x80", "https://host"},
      {"HTTPS://HOST:443/a/b///", "https://host/a/b"},
      {"http://host", "http://host"},
      {"http://host:8080/api/?q=1", "http://host:8080/api/?q=1"},
      {"http://127.0.0.1:9/", "http://127.0.0.1:9"},
      {"host", "error: relative URL without a base"},
      {"relay.example/api", "error: relative URL without a base"},
      {"ftp://host", "error: relay base URL must use http or https"},
      {"wss://host", "error: relay base URL must use http or https"},
      {"ws://host", "error: relay base URL must use http or https"},
      {"https://", "error: empty host"},
      {"https://host:70000", "error: invalid port number"},
      {"https://1.2.3.999", "error: invalid IPv4 address"},
      {"https://[::1", "error: invalid IPv6 address"},
      {"https://a b", "error: invalid domain character"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(normalize_relay_base_url(c.input)), c.expected) << c.input.value_or("(absent)");
  }
  // The built-in default is itself a normalised relay base URL.
  EXPECT_EQ(outcome(normalize_relay_base_url(fallback)), fallback);
  // Normalising the default must give it back unchanged, so a default with a trailing slash or
  // another scheme fails here.
  EXPECT_FALSE(fallback.ends_with('/'));
  EXPECT_TRUE(fallback.starts_with("https://"));
}

TEST(RelaySessionsUrl, ReplacesTheWholePath) {
  struct Case {
    std::string base;
    std::string expected;
  } cases[] = {
      {"https://host/a", "https://host/assistant/codex-config-proxy/sessions"},
      {"https://host", "https://host/assistant/codex-config-proxy/sessions"},
      {"https://host/api/v1?x=1#frag", "https://host/assistant/codex-config-proxy/sessions"},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080/assistant/codex-config-proxy/sessions"},
      {"not a url", "error: relative URL without a base"},
      {"http://h:x", "error: invalid port number"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(relay_sessions_url(c.base)), c.expected) << c.base;
}

}  // namespace
