// The shell configuration: everything the shell runs, built once before the window opens.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shell/assets.hpp"

namespace pelmo::shell {

struct Size {
  int width = 0;
  int height = 0;
};

struct WindowConfig {
  std::string label;
  std::string page;  // the table file the web view opens
  std::string title;
  Size size;
  Size min_size;
  std::optional<Size> max_size;  // none: no upper limit
  bool centred = false;          // no position given: the system places the window
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool decorations = true;
  bool visible = true;
  bool focus = true;
  bool fullscreen = false;
  bool maximized = false;
  bool transparent = false;
  bool always_on_top = false;
  bool private_mode = false;  // off: local storage persists between runs
  bool scripts_enabled = true;
  bool drag_and_drop = true;
  bool zoom_hotkeys = false;
};

struct UpdaterConfig {
  std::vector<std::string> endpoints;
  std::string pubkey;  // base64 of a minisign public-key file
};

struct ShellContext {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string package_name;
  std::vector<WindowConfig> windows;
  // No content-security policy: the page is served without a policy header.
  std::optional<std::string> content_security_policy;
  UpdaterConfig updater;
  // The service API the page calls: the web view lets the page reach this origin, and only it.
  std::string api_base_url;
  // Test builds only: a script run before the page's own that points it at local fixtures.
  std::optional<std::string> page_deployment_script;
  std::span<const EmbeddedAsset> assets;
  std::span<const std::uint8_t, 4096> window_icon_rgba;
};

// The origin the page is served from: the shell's own scheme.
inline constexpr std::string_view page_scheme = "pelmo";
inline constexpr std::string_view page_origin = "pelmo://localhost";

ShellContext build_app_context(std::span<const EmbeddedAsset> assets);

// The web view's cross-origin allow-list entry for the host of `api_base_url` ("https://host/*"),
// or none when the URL is not http or https.
std::optional<std::string> cors_allowlist_pattern(std::string_view api_base_url);

// The script that hands the page its fixture URLs in test builds.
std::string page_deployment_script(std::string_view api_base_url, std::string_view relay_base_url);

}  // namespace pelmo::shell
