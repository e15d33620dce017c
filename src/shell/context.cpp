#include "shell/context.hpp"

#include "pelmo/deployment.hpp"

namespace pelmo::shell {

ShellContext build_app_context(std::span<const EmbeddedAsset> assets) {
  WindowConfig main_window;
  main_window.label = "main";
  main_window.page = "index.html";
  main_window.title = "岚栖 AI";
  main_window.size = {1180, 880};
  main_window.min_size = {760, 560};

  return ShellContext{
      .product_name = "岚栖 AI",
      .version = std::string(deployment::version),
      .identifier = std::string(deployment::application_identifier),
      .package_name = "pelmo-assistant",
      .windows = {main_window},
      .content_security_policy = std::nullopt,
      .updater = {{std::string(deployment::update_endpoint)}, std::string(deployment::update_public_key)},
      .assets = assets,
      .window_icon_rgba = default_window_icon_rgba(),
  };
}

}  // namespace pelmo::shell
