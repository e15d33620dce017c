// The permission list: which of the shell's plugin commands the page may call.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace pelmo::shell {

// Where a plugin call comes from: the calling window's label, and whether the caller is the
// page served from the asset table (a page from anywhere else is remote and granted nothing).
struct CallOrigin {
  std::string_view window_label;
  bool local = false;
};

// The resolved command list: every entry is "plugin:<plugin>|<command>".
std::span<const std::string_view> allowed_plugin_commands();

// Admits a "plugin:" command for the caller, or gives the text it is rejected with.
std::expected<void, std::string> authorize_plugin_command(std::string_view command, const CallOrigin& origin);

}  // namespace pelmo::shell
