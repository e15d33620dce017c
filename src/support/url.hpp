// URLs by the WHATWG URL Standard, for what this system parses: the special schemes http,
// https, ws and wss in full; a URL of any other scheme parses far enough to report its scheme.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pelmo::url {

class Url {
 public:
  const std::string& href() const;            // the serialisation
  std::string_view scheme() const;            // lower case, without ":"
  std::string_view host() const;              // serialised host ("" when none)
  std::optional<std::uint16_t> port() const;  // none for the scheme's default port
  std::string_view path() const;              // serialised path
  std::optional<std::string_view> query() const;     // without "?"
  std::optional<std::string_view> fragment() const;  // without "#"
  bool is_special() const;

  // The setters of the standard: a scheme change between special schemes, a new query.
  bool set_scheme(std::string_view scheme);
  void set_query(std::optional<std::string_view> query);

 private:
  friend std::expected<Url, std::string> parse(std::string_view, const Url*);
  std::string href_;
  // Component offsets into href_, filled by the parser.
  std::size_t scheme_end_ = 0, host_start_ = 0, host_end_ = 0, path_start_ = 0, query_start_ = 0, fragment_start_ = 0;
  std::optional<std::uint16_t> port_;
};

// Parses `input` (against `base` when given). Errors: "relative URL without a base", "empty host",
// "invalid port number", "invalid IPv4 address", "invalid IPv6 address", "invalid domain character",
// "invalid international domain name".
std::expected<Url, std::string> parse(std::string_view input, const Url* base = nullptr);

// The application/x-www-form-urlencoded serializer.
std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace pelmo::url
