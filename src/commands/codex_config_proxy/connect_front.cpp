/*
 * Reads the request head of one proxied connection and decides whether its target may go on. The
 * request line is split at Unicode white space and must be a CONNECT with an HTTP version. Its
 * target is parsed into a lower-case host and port 443, and localhost and literal IP addresses are
 * refused. relay_rules_allow then matches that target against the relay's ports and host lists,
 * and each refusal comes back as an error string.
 */
#include "commands/codex_config_proxy/connect_front.hpp"

#include <algorithm>
#include <vector>

#ifdef _WIN32
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

#include "support/text.hpp"

namespace pelmo::proxy {
namespace {

// Splits at runs of Unicode white space; the text is valid UTF-8 here.
std::vector<std::string_view> white_space_tokens(std::string_view line) {
  // A token opens at the first code point that is not white space and closes at the next one that
  // is, so repeated or edge spaces give no empty tokens: "CONNECT  a:443 HTTP/1.1" gives three.
  std::vector<std::string_view> tokens;
  std::size_t pos = 0, token_start = std::string_view::npos;
  while (pos < line.size()) {
    const std::size_t start = pos;
    const auto c = text::next_utf8(line, pos);
    const bool space = c && text::is_unicode_white_space(*c);
    if (space && token_start != std::string_view::npos) {
      tokens.push_back(line.substr(token_start, start - token_start));
      token_start = std::string_view::npos;
    } else if (!space && token_start == std::string_view::npos) {
      token_start = start;
    }
  }
  if (token_start != std::string_view::npos) tokens.push_back(line.substr(token_start));
  return tokens;
}

// One optional "+", then one or more ASCII digits, value at most 65535.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  // The check after each digit keeps the value in range: "65536" fails at its last digit, "+443"
  // gives 443, and "+" alone fails.
  std::uint32_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

// IPv4 dotted decimal with four parts, or IPv6 without brackets, in standard textual form.
bool is_ip_address(const std::string& host) {
  unsigned char buffer[16];
  return inet_pton(AF_INET, host.c_str(), buffer) == 1 || inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

}  // namespace

bool connect_head_complete(std::string_view buffer) { return buffer.find("\r\n\r\n") != std::string_view::npos; }

std::expected<ConnectTarget, std::string> parse_connect_request(std::string_view head) {
  if (!text::is_valid_utf8(head)) return std::unexpected("CONNECT header is invalid");
  if (head.empty()) return std::unexpected("CONNECT request line is missing");
  std::string_view line = head.substr(0, head.find('\n'));
  // The carriage return is stripped only when a newline ended the line.
  if (line.size() < head.size() && line.ends_with('\r')) line.remove_suffix(1);
  const auto tokens = white_space_tokens(line);
  const bool is_connect = !tokens.empty() && tokens[0] == "CONNECT";
  // Tokens after the third are ignored, and "HTTP/" alone passes this check.
  const bool has_version = tokens.size() >= 3 && tokens[2].size() >= 5 && tokens[2].starts_with("HTTP/");
  if (!is_connect || !has_version) return std::unexpected("only CONNECT requests are supported");
  return parse_connect_target(tokens[1]);
}

std::expected<ConnectTarget, std::string> parse_connect_target(std::string_view target) {
  // The last colon splits host from port, so an unbracketed IPv6 literal such as "::1:443" yields
  // host "::1", which the address check then refuses.
  const std::size_t colon = target.rfind(':');
  if (colon == std::string_view::npos) return std::unexpected("CONNECT target must include a port");
  std::string_view host_text = text::trim(target.substr(0, colon));
  while (host_text.ends_with('.')) host_text.remove_suffix(1);
  std::string host(host_text);
  // Only ASCII letters are lowered: " Example.COM.:443" gives host "example.com" and port 443.
  std::transform(host.begin(), host.end(), host.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });

  const auto port = parse_port(target.substr(colon + 1));
  if (!port) return std::unexpected("CONNECT target port is invalid");
  // The port is checked before the host, so a bad port is reported even when the host would also
  // be refused.
  if (*port != 443) return std::unexpected("CONNECT target port is not allowed");
  if (host == "localhost" || is_ip_address(host)) return std::unexpected("CONNECT target host is not allowed");
  if (host.empty()) return std::unexpected("CONNECT target host is required");
  return ConnectTarget{std::move(host), *port};
}

bool relay_rules_allow(const RelayRules& rules, const ConnectTarget& target) {
  // A port missing from allowedPorts refuses every host. Suffixes are compared as plain string
  // endings, with no dot added.
  if (std::ranges::find(rules.allowedPorts, target.port) == rules.allowedPorts.end()) return false;
  if (std::ranges::find(rules.exactHosts, target.host) != rules.exactHosts.end()) return true;
  return std::ranges::any_of(rules.suffixHosts,
                             [&](const std::string& suffix) { return target.host.ends_with(suffix); });
}

}  // namespace pelmo::proxy
