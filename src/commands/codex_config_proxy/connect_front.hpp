// The local CONNECT front: the request head of one proxied connection, its target and the
// relay's host and port rules.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "commands/codex_config_proxy/relay_session.hpp"

namespace pelmo::proxy {

struct ConnectTarget {
  std::string host;  // trimmed, without trailing dots, ASCII lower case
  std::uint16_t port = 0;
};

// The only replies the front ever writes.
inline constexpr std::string_view connect_refused_reply = "HTTP/1.1 403 Forbidden\r\nConnection: close\r\n\r\n";
inline constexpr std::string_view connect_established_reply = "HTTP/1.1 200 Connection Established\r\n\r\n";

// Limits of the head read.
inline constexpr std::size_t connect_read_size = 1024;
inline constexpr std::size_t connect_head_limit = 16384;

std::expected<ConnectTarget, std::string> parse_connect_request(std::string_view head);
std::expected<ConnectTarget, std::string> parse_connect_target(std::string_view target);
bool relay_rules_allow(const RelayRules& rules, const ConnectTarget& target);

// Whether the head buffer holds a complete head; searched from its first byte.
bool connect_head_complete(std::string_view buffer);

}  // namespace pelmo::proxy
