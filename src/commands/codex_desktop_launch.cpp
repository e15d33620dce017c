/*
 * Launches the Codex desktop app for a user, routing it through the config proxy when a non-blank
 * access token is given. With a token, start_config_proxy is tried; on success Codex is launched
 * with the proxy's launch arguments and the result carries the status built from the proxy's
 * rules. When the proxy cannot start, or the build has no network parts, the error goes to stderr
 * and the runtime log, and Codex is launched with no extra arguments, the error standing as
 * closedReason. Each step is logged, the token only as present or not.
 */
#include "commands/codex_desktop_launch.hpp"

#include <cstdio>

#include "commands/codex_launch.hpp"
#include "core/runtime_log.hpp"
#include "support/text.hpp"
#include "support/user_path.hpp"

namespace pelmo::commands {
namespace {

std::string_view flag(bool value) { return value ? "true" : "false"; }

// Joins with "|" and nothing before the first item: {"a","b"} gives "a|b", an empty list gives an
// empty string.
std::string join(const std::vector<std::string>& items) {
  std::string joined;
  for (const auto& item : items) joined += (joined.empty() ? "" : "|") + item;
  return joined;
}

std::string submitted(std::string_view how, const ipc::CodexInstallation& launched) {
  return "launch_codex_desktop: launch " + std::string(how) + " submitted installed=" +
         std::string(flag(launched.installed)) + ", path=" + launched.path.value_or("<none>");
}

}  // namespace

std::expected<ipc::CodexDesktopLaunchResult, std::string> launch_codex_desktop(
    const ipc::CodexDesktopLaunchInput& input, const proxy::ConfigProxySettings& proxy_settings) {
  // A missing or white-space-only token counts as absent, so that user gets no proxy.
  const std::string token(input.accessToken ? text::trim(*input.accessToken) : std::string_view{});
  const bool token_present = !token.empty();
  const std::string log_path = text::path_text(core::runtime_log_dir() / "assistant.log");
  core::log_runtime("launch_codex_desktop: begin access_token_present=" + std::string(flag(token_present)) +
                    ", relay_base_url=" + input.relayBaseUrl.value_or("<default>") +
                    ", workspace_root=" + input.workspaceRoot.value_or("<none>") +
                    ", restart=" + std::string(flag(input.restart)) + ", log_path=" + log_path);

  // Without workspaceRoot the launch gets nullopt; a root that fails to resolve ends the call
  // before any proxy is started.
  std::optional<std::filesystem::path> workspace;
  if (input.workspaceRoot) {
    auto resolved = resolve_user_path(*input.workspaceRoot);
    if (!resolved) return std::unexpected(resolved.error());
    workspace = std::move(*resolved);
  }

  ipc::ConfigProxyStatus status;
  // "not_requested" stays the reason only when no token was given; a proxy failure overwrites it
  // with the error text.
  status.closedReason = "not_requested";
  if (token_present) {
#if PELMO_NETWORK_PARTS
    auto started = proxy::start_config_proxy(token, input.relayBaseUrl, proxy_settings);
#else
    // The proxy needs libcurl and OpenSSL (see cmake/windows.cmake): this build launches without it
    // and says so, as for any proxy that cannot be started.
    (void)proxy_settings;
    const std::expected<proxy::StartedConfigProxy, std::string> started =
        std::unexpected(std::string("the config proxy is not part of this build"));
#endif
    if (!started) {
      std::fprintf(stderr, "[pelmo] codex config proxy failed (%s); launching Codex without proxy\n",
                   started.error().c_str());
      core::log_runtime("launch_codex_desktop: proxy failed; launching without proxy: " + started.error());
      status.closedReason = started.error();
    } else {
      core::log_runtime("launch_codex_desktop: proxy started port=" + std::to_string(started->port) +
                        ", expires_at=" + started->expiresAt + ", rule_version=" + started->ruleVersion +
                        ", exact_hosts=" + join(started->rules.exactHosts) +
                        ", suffix_hosts=" + join(started->rules.suffixHosts));
      // This branch returns in every case, so the launch without proxy below runs only when no
      // proxy is running.
      auto launched = launch_codex(workspace, input.restart, LaunchOptions{proxy::proxy_launch_args(*started)});
      if (!launched) {
        // The proxy runs on to its own deadline.
        core::log_runtime("launch_codex_desktop: launch with proxy failed: " + launched.error());
        return std::unexpected(launched.error());
      }
      core::log_runtime(submitted("with proxy", *launched));
      return ipc::CodexDesktopLaunchResult{std::move(*launched), proxy::proxy_status_from_rules(*started)};
    }
  }

  // Reached both without a token and after a failed proxy start; status tells the two apart
  // through closedReason.
  auto launched = launch_codex(workspace, input.restart, LaunchOptions{});
  if (!launched) {
    core::log_runtime("launch_codex_desktop: launch without proxy failed: " + launched.error());
    return std::unexpected(launched.error());
  }
  core::log_runtime(submitted("without proxy", *launched));
  return ipc::CodexDesktopLaunchResult{std::move(*launched), std::move(status)};
}

}  // namespace pelmo::commands
