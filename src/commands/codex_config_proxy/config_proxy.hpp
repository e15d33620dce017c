// The config proxy: a local CONNECT proxy on 127.0.0.1 that lives on a thread of its own for
// 900 seconds and carries each allowed connection through a WebSocket tunnel to the relay.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "commands/codex_config_proxy/relay_session.hpp"
#include "commands/codex_config_proxy/relay_tunnel.hpp"
#include "ipc/records.hpp"
#include "platform/peer_owner.hpp"

namespace pelmo::proxy {

// What a started proxy hands back to the launch: copies only, nothing shared with its thread.
struct StartedConfigProxy {
  std::uint16_t port = 0;
  std::string expiresAt;
  std::string ruleVersion;
  RelayRules rules;
};

// What the proxy thread owns, and what each connection task gets a full copy of.
struct ConfigProxyContext {
  std::string relayBaseUrl;
  RelaySessionResponse session;
  TlsTrust trust;  // the built-in roots only, in the program
};

inline constexpr std::chrono::seconds config_proxy_lifetime{900};
// How long the proxy waits after a failed accept before it accepts again.
inline constexpr std::chrono::milliseconds accept_error_pause{100};

// Settings that tests change; the program always uses the defaults.
struct ConfigProxySettings {
  std::chrono::milliseconds lifetime = config_proxy_lifetime;
  TlsTrust trust;
  // Tells whether an accepted connection comes from the proxy's own user.
  std::function<std::expected<bool, std::string>(platform::SocketHandle)> peer_is_same_user =
      platform::peer_is_same_user;
};

std::expected<StartedConfigProxy, std::string> start_config_proxy(const std::string& token,
                                                                  const std::optional<std::string>& relayBaseUrl,
                                                                  const ConfigProxySettings& settings = {});

// "--proxy-server=http://127.0.0.1:<port>" and "--proxy-bypass-list=<entries joined by ;>".
std::vector<std::string> proxy_launch_args(const StartedConfigProxy& proxy);

ipc::ConfigProxyStatus proxy_status_from_rules(const StartedConfigProxy& proxy);

// One accepted connection, from its request head to the end of its tunnel. The proxy drops the
// outcome; tests read it.
boost::asio::awaitable<std::expected<void, std::string>> proxy_connection_task(ConfigProxyContext context,
                                                                               boost::asio::ip::tcp::socket client);

}  // namespace pelmo::proxy
