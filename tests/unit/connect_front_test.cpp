/*
 * Table-driven checks of the CONNECT front. parse_connect_request reads a request's first line and
 * the headers after it. parse_connect_target splits a host:port target, normalizes the host and
 * judges the port. relay_rules_allow weighs a parsed target against exact hosts, host suffixes and
 * allowed ports. Both parsers return an expected value: either a ConnectTarget with host and port,
 * or an error string that the tables compare word for word.
 */
#include "commands/codex_config_proxy/connect_front.hpp"

#include <gtest/gtest.h>

namespace pelmo::proxy {
namespace {

// One table row. When ok is true, host_or_error is the host the parser must produce; when ok is
// false, it is the exact error text.
struct Case {
  std::string_view input;
  std::string_view host_or_error;
  bool ok;
};

// The parser is an auto parameter, so both parsers share this loop. Every passing case must also
// come out on port 443, the only port any passing row uses.
void expect_cases(const std::vector<Case>& cases, auto parse) {
  for (const auto& c : cases) {
    const auto result = parse(c.input);
    if (c.ok) {
      // ASSERT_TRUE returns from this helper on an unexpected failure, so result-> below is never
      // reached on an error value, and the message shows the error.
      ASSERT_TRUE(result.has_value()) << c.input << " -> " << result.error();
      EXPECT_EQ(result->host, c.host_or_error) << c.input;
      EXPECT_EQ(result->port, 443) << c.input;
    } else {
      ASSERT_FALSE(result.has_value()) << c.input;
      EXPECT_EQ(result.error(), c.host_or_error) << c.input;
    }
  }
}

// Rules these rows pin down. The method must be the exact uppercase CONNECT, followed by a target
// and a version token that begins with uppercase "HTTP/". Tokens after the version are ignored.
// Ideographic and no-break spaces and tabs separate words, and bare LF line ends are accepted.
// Only empty input gives the missing-line error; a blank line gives the unsupported one. A byte
// that is not valid UTF-8 after the headers is rejected.
TEST(ConnectFront, RequestLine) {
  expect_cases(
      {
          {"CONNECT api.example.com:443 HTTP/1.1\r\nHost: x\r\n\r\n", "api.example.com", true},
          {"CONNECT a.b:443 HTTP/\r\n\r\n", "a.b", true},
          {"CONNECT a.b:443 HTTP/1.1 extra tokens\r\n\r\n", "a.b", true},
          {"\u3000CONNECT\u00A0a.b:443\tHTTP/1.1 \r\n\r\n", "a.b", true},
          {"CONNECT a.b:443 HTTP/1.1\n\n", "a.b", true},
          {"connect a.b:443 HTTP/1.1\r\n\r\n", "only CONNECT requests are supported", false},
          {"CONNECT a.b:443\r\n\r\n", "only CONNECT requests are supported", false},
          {"CONNECT a.b:443 HTTP\r\n\r\n", "only CONNECT requests are supported", false},
          {"CONNECT a.b:443 http/1.1\r\n\r\n", "only CONNECT requests are supported", false},
          {"GET http://a.b/ HTTP/1.1\r\n\r\n", "only CONNECT requests are supported", false},
          {"\r\n\r\n", "only CONNECT requests are supported", false},
          {"", "CONNECT request line is missing", false},
          {"CONNECT a.b:443 HTTP/1.1\r\n\r\n\xFF", "CONNECT header is invalid", false},
      },
      parse_connect_request);
}

// Host rules: ASCII letters are lowered but Ä is kept, and trailing dots and surrounding spaces
// are stripped. A bracketed IPv6 host keeps its brackets. The port may carry a leading + or
// leading zeros. Ports 0 and 80 are "not allowed", while out-of-range, negative, empty, sign-only
// or spaced ports are "invalid". Loopback names and addresses are refused, including the
// unbracketed ::1:443. A host that strips to nothing is "required".
TEST(ConnectFront, Target) {
  expect_cases(
      {
          {"API.Example.COM...:443", "api.example.com", true},
          {" a.b :443", "a.b", true},
          {"a.b:+443", "a.b", true},
          {"a.b:0443", "a.b", true},
          {"[::1]:443", "[::1]", true},
          {"ÄB.c:443", "Äb.c", true},
          {"a.b:80", "CONNECT target port is not allowed", false},
          {"a.b:0", "CONNECT target port is not allowed", false},
          {"a.b:65536", "CONNECT target port is invalid", false},
          {"a.b:-1", "CONNECT target port is invalid", false},
          {"a.b:", "CONNECT target port is invalid", false},
          {"a.b:+", "CONNECT target port is invalid", false},
          {"a.b:44 3", "CONNECT target port is invalid", false},
          {"a.b", "CONNECT target must include a port", false},
          {"LOCALHOST.:443", "CONNECT target host is not allowed", false},
          {"127.0.0.1:443", "CONNECT target host is not allowed", false},
          {"::1:443", "CONNECT target host is not allowed", false},
          {"   :443", "CONNECT target host is required", false},
          {"...:443", "CONNECT target host is required", false},
          {"1.2.3:443", "1.2.3", true},  // not four parts: a name for the rules to judge
      },
      parse_connect_target);
}

// Every RuleCase keeps the same leading field and varies only the exact-host list, the suffix list
// and the port list, in that order.
TEST(ConnectFront, Rules) {
  const ConnectTarget target{"api.example.com", 443};
  struct RuleCase {
    RelayRules rules;
    bool allowed;
  };
  // A port must be listed, and an empty port list refuses all. Exact hosts compare byte for byte.
  // Suffixes are a plain end-of-string match with no dot boundary and no case folding. In the last
  // row the port matches but neither host rule does, so the target is refused.
  const RuleCase cases[] = {
      {{"1", {"api.example.com"}, {}, {}}, false},             // no allowedPorts refuses everything
      {{"1", {"api.example.com"}, {}, {80}}, false},           // 443 not listed
      {{"1", {"api.example.com"}, {}, {443}}, true},           // exact
      {{"1", {"API.example.com"}, {}, {443}}, false},          // exact is byte for byte
      {{"1", {}, {"example.com"}, {443}}, true},               // suffix
      {{"1", {}, {"ample.com"}, {443}}, true},                 // no dot boundary
      {{"1", {}, {"example"}, {443}}, false},                  // held in the middle, not at the end
      {{"1", {}, {"api.example"}, {443}}, false},              // held at the start
      {{"1", {}, {""}, {443}}, true},                          // empty suffix matches every host
      {{"1", {}, {"EXAMPLE.COM"}, {443}}, false},              // entries are not lower-cased
      {{"1", {"other.com"}, {".other.com"}, {80, 443}}, false},
  };
  // The index goes into the message because RuleCase has no name to tell a failing row apart.
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(relay_rules_allow(cases[i].rules, target), cases[i].allowed) << "rule case " << i;
}

}  // namespace
}  // namespace pelmo::proxy
