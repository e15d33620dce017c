// URLs by the WHATWG URL Standard, for what this system parses: the special schemes http,
// https, ws and wss in full; a URL of any other scheme (file included) parses far enough to
// report its scheme, so that callers can refuse it with their own texts.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pelmo::url {

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

class Url {
 public:
  const std::string& href() const { return href_; }  // the serialisation
  std::string_view scheme() const { return scheme_; }  // lower case, without ":"
  bool is_special() const { return special_; }
  // The parts below are empty (or none) for a URL of a scheme other than http, https, ws, wss.
  std::string_view username() const { return username_; }
  std::string_view password() const { return password_; }
  std::string_view host() const { return host_; }  // serialised: IPv6 in brackets, IPv4 dotted
  std::optional<std::uint16_t> port() const { return port_; }  // none for the scheme's default port
  std::string_view path() const { return path_text_; }  // serialised path, "/" at least
  std::optional<std::string_view> query() const;     // without "?"
  std::optional<std::string_view> fragment() const;  // without "#"

  // The standard's protocol setter: only a change between two of http, https, ws and wss is
  // made (false otherwise); a port that is the new scheme's default is dropped.
  bool set_scheme(std::string_view scheme);
  // The standard's search setter without the leading "?": none or "" removes the query.
  void set_query(std::optional<std::string_view> query);
  // Appends form-encoded pairs after the query, with "&" only when the query is not empty.
  void append_query_pairs(const QueryPairs& pairs);

 private:
  friend class Parser;
  void serialise();

  std::string href_;
  std::string scheme_;
  bool special_ = false;
  std::string username_, password_, host_;
  std::optional<std::uint16_t> port_;
  std::vector<std::string> path_;
  std::string path_text_;
  std::optional<std::string> query_, fragment_;
};

// Parses `input`, against `base` when given. Errors: "relative URL without a base" (also for a
// reference against a base whose scheme is not special), "empty host", "invalid port number",
// "invalid IPv4 address", "invalid IPv6 address", "invalid domain character",
// "invalid international domain name".
std::expected<Url, std::string> parse(std::string_view input, const Url* base = nullptr);

// The application/x-www-form-urlencoded serializer: name=value pairs joined with "&".
std::string form_urlencode(const QueryPairs& pairs);

}  // namespace pelmo::url
