#include "shell/context.hpp"

#include <cstdlib>

#include "pelmo/deployment.hpp"

namespace pelmo::shell {

ShellContext build_app_context(std::span<const EmbeddedAsset> assets) {
  WindowConfig main_window;
  main_window.label = "main";
  main_window.page = "index.html";
  main_window.title = "岚栖 AI";
  main_window.size = {1180, 880};
  main_window.min_size = {760, 560};

  UpdaterConfig updater{{std::string(deployment::update_endpoint)}, std::string(deployment::update_public_key)};
#ifdef PELMO_AUTOMATION
  // Test builds only: the end-to-end tests point the updater at a local manifest server and a
  // key made for the test. Release builds take both from the deployment settings alone.
  if (const char* endpoint = std::getenv("PELMO_E2E_UPDATE_ENDPOINT")) updater.endpoints = {endpoint};
  if (const char* pubkey = std::getenv("PELMO_E2E_UPDATE_PUBKEY")) updater.pubkey = pubkey;
#endif

  return ShellContext{
      .product_name = "岚栖 AI",
      .version = std::string(deployment::version),
      .identifier = std::string(deployment::application_identifier),
      .package_name = "pelmo-assistant",
      .windows = {main_window},
      .content_security_policy = std::nullopt,
      .updater = std::move(updater),
      .assets = assets,
      .window_icon_rgba = default_window_icon_rgba(),
  };
}

}  // namespace pelmo::shell
