// The relay session: one POST to the relay service that opens a session and returns its rules.
#pragma once

#include <chrono>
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

// The relay base URL that all later steps use: the trimmed argument (the built-in default when
// absent or blank), an absolute http or https URL, serialised, without any "/" at its end.
std::expected<std::string, std::string> normalize_relay_base_url(const std::optional<std::string>& relayBaseUrl);
// The absolute URL of the session endpoint under a relay base URL.
std::expected<std::string, std::string> relay_sessions_url(std::string_view base);
// Opens the relay session: one POST with the user's service token, nothing retried or logged.
std::expected<RelaySessionResponse, std::string> create_relay_session(std::string_view base, std::string_view token);

namespace detail {
// create_relay_session with the wait for the answer's head and the wait for its body set by the
// caller (tests shorten them; the program always waits 10 seconds for each).
std::expected<RelaySessionResponse, std::string> create_relay_session(std::string_view base, std::string_view token,
                                                                      std::chrono::milliseconds wait);
}  // namespace detail

// The strict reader of a session answer's body; the error is a detail for tests, not a user text.
std::expected<RelaySessionResponse, std::string> read_relay_session_response(std::string_view body);

}  // namespace pelmo::proxy
