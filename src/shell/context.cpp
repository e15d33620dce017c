#include "shell/context.hpp"

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "pelmo/deployment.hpp"
#include "support/json.hpp"
#include "support/url.hpp"

namespace pelmo::shell {

ShellContext build_app_context(std::span<const EmbeddedAsset> assets) {
  WindowConfig main_window;
  main_window.label = "main";
  main_window.page = "index.html";
  main_window.title = "岚栖 AI";
  main_window.size = {1180, 880};
  main_window.min_size = {760, 560};

  UpdaterConfig updater{{std::string(deployment::update_endpoint)}, std::string(deployment::update_public_key)};
  std::string api_base_url(deployment::api_base_url);
  std::optional<std::string> deployment_script;
#ifdef PELMO_AUTOMATION
  // Test builds only: the end-to-end tests point the updater at a local manifest server and a
  // key made for the test, and the page at a local service and relay. Release builds take all
  // of them from the deployment settings alone.
  if (const char* endpoint = std::getenv("PELMO_E2E_UPDATE_ENDPOINT")) updater.endpoints = {endpoint};
  if (const char* pubkey = std::getenv("PELMO_E2E_UPDATE_PUBKEY")) updater.pubkey = pubkey;
  const char* api = std::getenv("PELMO_E2E_API_BASE_URL");
  const char* relay = std::getenv("PELMO_E2E_RELAY_BASE_URL");
  if (api != nullptr) api_base_url = api;
  if (api != nullptr || relay != nullptr) {
    deployment_script = page_deployment_script(api_base_url, relay != nullptr ? relay : deployment::relay_base_url);
  }
#endif

  return ShellContext{
      .product_name = "岚栖 AI",
      .version = std::string(deployment::version),
      .identifier = std::string(deployment::application_identifier),
      .package_name = "pelmo-assistant",
      .windows = {main_window},
      .content_security_policy = std::nullopt,
      .updater = std::move(updater),
      .api_base_url = std::move(api_base_url),
      .page_deployment_script = std::move(deployment_script),
      .assets = assets,
      .window_icon_rgba = default_window_icon_rgba(),
  };
}

std::optional<std::string> cors_allowlist_pattern(std::string_view api_base_url) {
  auto parsed = url::parse(api_base_url);
  if (!parsed || (parsed->scheme() != "https" && parsed->scheme() != "http") || parsed->host().empty()) {
    return std::nullopt;
  }
  // WebKit's allow-list patterns name a scheme and a host; they match every port of that host.
  return std::string(parsed->scheme()) + "://" + std::string(parsed->host()) + "/*";
}

std::string page_deployment_script(std::string_view api_base_url, std::string_view relay_base_url) {
  nlohmann::json overrides = {{"apiBaseUrl", api_base_url}, {"relayBaseUrl", relay_base_url}};
  return "window.__PELMO_E2E_DEPLOYMENT__ = Object.freeze(" + json::write_compact(overrides) + ");";
}

}  // namespace pelmo::shell
