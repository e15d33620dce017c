// The relay tunnel: one WebSocket per proxied connection, carrying its bytes both ways.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "commands/codex_config_proxy/connect_front.hpp"

namespace pelmo::proxy {

// The tunnel endpoint made absolute, its scheme turned into ws or wss, and the four query pairs
// (sessionId, token, targetHost, targetPort) appended after any query it already has.
std::expected<std::string, std::string> build_relay_tunnel_url(std::string_view base, std::string_view relayUrl,
                                                               std::string_view sessionId, std::string_view token,
                                                               const ConnectTarget& target);

// Trust settings for wss. The program trusts the built-in roots only; tests add a root of their own.
struct TlsTrust {
  std::string extra_root_pem;
};

// A connected WebSocket to the relay, over TCP or TLS.
class RelayWebSocket {
 public:
  virtual ~RelayWebSocket() = default;
  virtual boost::asio::awaitable<std::expected<void, std::string>> pump(boost::asio::ip::tcp::socket& client) = 0;
};

// Resolves, connects and runs the WebSocket handshake with the client's default request.
boost::asio::awaitable<std::expected<std::unique_ptr<RelayWebSocket>, std::string>> connect_relay_websocket(
    std::string url_text, const TlsTrust& trust);

// Pumps bytes between the client and the relay until the first direction ends.
boost::asio::awaitable<std::expected<void, std::string>> pump_tunnel(boost::asio::ip::tcp::socket& client,
                                                                     RelayWebSocket& relay);

}  // namespace pelmo::proxy
