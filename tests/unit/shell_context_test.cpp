// What the shell grants the page: the service API's origin in the web view's cross-origin
// allow-list, and in test builds the fixture URLs handed to the page.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "shell/context.hpp"

namespace pelmo::shell {
namespace {

TEST(CorsAllowlist, NamesOnlyTheSchemeAndHostOfTheApiBaseUrl) {
  struct Case {
    const char* base;
    std::optional<std::string> pattern;
  };
  const Case cases[] = {
      {"https://www.pelmo.example/api", "https://www.pelmo.example/*"},
      {"https://WWW.Pelmo.Example:443/api/v1/", "https://www.pelmo.example/*"},
      {"https://www.pelmo.example:8443/api", "https://www.pelmo.example/*"},
      {"http://127.0.0.1:5100/api", "http://127.0.0.1/*"},
      {"https://[::1]:5100/api", "https://[::1]/*"},
      {"https://user:secret@www.pelmo.example/api", "https://www.pelmo.example/*"},
      {"ftp://files.pelmo.example/api", std::nullopt},
      {"pelmo://localhost/api", std::nullopt},
      {"not a url", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cors_allowlist_pattern(c.base), c.pattern) << c.base;
  }
}

TEST(PageDeploymentScript, DefinesTheFixtureUrlsAsOneFrozenObject) {
  const std::string script = page_deployment_script("http://127.0.0.1:5100/api", "http://127.0.0.1:5200/\"</script>");
  const std::string prefix = "window.__PELMO_E2E_DEPLOYMENT__ = Object.freeze(";
  ASSERT_EQ(script.rfind(prefix, 0), 0U) << script;
  ASSERT_EQ(script.substr(script.size() - 2), ");");
  const auto value = nlohmann::json::parse(script.substr(prefix.size(), script.size() - prefix.size() - 2));
  EXPECT_EQ(value, (nlohmann::json{{"apiBaseUrl", "http://127.0.0.1:5100/api"},
                                   {"relayBaseUrl", "http://127.0.0.1:5200/\"</script>"}}));
}

}  // namespace
}  // namespace pelmo::shell
