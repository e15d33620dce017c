// The relay session: one POST to the relay service that opens a session and returns its rules.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelmo::proxy {

struct RelayRules {
  std::string version;
  std::vector<std::string> exactHosts;
  std::vector<std::string> suffixHosts;
  std::vector<std::uint16_t> allowedPorts;
};

struct RelaySessionResponse {
  std::string sessionId;
  std::string token;
  std::string expiresAt;
  std::string relayUrl;
  RelayRules rules;
};

std::expected<std::string, std::string> normalize_relay_base_url(const std::optional<std::string>& relayBaseUrl);
std::expected<std::string, std::string> relay_sessions_url(std::string_view base);
std::expected<RelaySessionResponse, std::string> create_relay_session(std::string_view base, std::string_view token);

// The strict reader of a session answer's body; the error is a detail for tests, not a user text.
std::expected<RelaySessionResponse, std::string> read_relay_session_response(std::string_view body);

}  // namespace pelmo::proxy
