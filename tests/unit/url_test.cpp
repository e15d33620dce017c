/*
 * Tests pelmo::url. parse takes an optional base and returns either a Url or one of a fixed set of
 * error messages; href() serialises the result. Further tests cover the part accessors,
 * set_scheme, set_query, append_query_pairs and form_urlencode. Parse cases run through outcome,
 * which folds results and both kinds of failure into one string so that a single equality check
 * covers each case.
 */
#include "support/url.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using pelmo::url::parse;
using pelmo::url::Url;

struct ParseCase {
  const char* input;
  const char* base;      // nullptr: none
  const char* expected;  // the href, or the error text when `fails`
  bool fails = false;
};

std::string outcome(const ParseCase& c) {
  std::optional<Url> base;
  if (c.base) {
    auto b = parse(c.base);
    if (!b) return "base failed: " + b.error();
    base = *b;
  }
  auto r = parse(c.input, base ? &*base : nullptr);
  return r ? r->href() : "error: " + r.error();
}

TEST(Url, ParsesSerialisesAndReportsTheParserMessages) {
  // These cases cover lower-casing of scheme and host and dropping a default port (443 is dropped
  // for wss but kept for ws). They also resolve dot segments, including encoded ones, and encode
  // quotes in the query but not the path of ws. Hosts cover IPv4 in hex and single-number forms,
  // IPv6 compressing the first longest zero run and printing embedded IPv4 as hex, and
  // international names as punycode. The error texts come straight from the parser.
  const ParseCase cases[] = {
      {"HTTPS://HOST:443/a/b///", nullptr, "https://host/a/b///"},
      {"https://host", nullptr, "https://host/"},
      {"  http://h/a b?c d'#e f`  ", nullptr, "http://h/a%20b?c%20d%27#e%20f%60"},
      {"ws://h/a'b?'", nullptr, "ws://h/a'b?%27"},
      {"http://h/a/./b/../c/%2e%2E/d/..", nullptr, "http://h/a/"},
      {"http://us er:p@ss@h/", nullptr, "http://us%20er:p%40ss@h/"},
      {"http://h:0080/", nullptr, "http://h/"},
      {"wss://h:443/", nullptr, "wss://h/"},
      {"ws://h:443/", nullptr, "ws://h:443/"},
      {"http://0x7f.1/", nullptr, "http://127.0.0.1/"},
      {"http://4294967295/", nullptr, "http://255.255.255.255/"},
      {"http://[0:0:0:0:0:ffff:1.2.3.4]/", nullptr, "http://[::ffff:102:304]/"},
      {"http://[1:0:0:2:0:0:0:3]/", nullptr, "http://[1:0:0:2::3]/"},
      {"http://b%C3%BCcher.DE/", nullptr, "http://xn--bcher-kva.de/"},
      {"http://fa\xC3\x9F.de/", nullptr, "http://xn--fa-hia.de/"},  // non-transitional: not "fass"
      {"http://\xE2\x98\x83.net/", nullptr, "http://xn--n3h.net/"},
      {"http://-x_y--z.example./", nullptr, "http://-x_y--z.example./"},
      {"http://\xEF\xBC\xA1\xE3\x80\x82" "com/", nullptr, "http://a.com/"},
      {"host", nullptr, "relative URL without a base", true},
      {"http://", nullptr, "empty host", true},
      {"http://u@/", nullptr, "empty host", true},
      {"http://h:65536/", nullptr, "invalid port number", true},
      {"http://h:8a/", nullptr, "invalid port number", true},
      {"http://1.2.3.256/", nullptr, "invalid IPv4 address", true},
      {"http://1.2.3.4.5/", nullptr, "invalid IPv4 address", true},
      {"http://[::1/", nullptr, "invalid IPv6 address", true},
      {"http://[1::2::3]/", nullptr, "invalid IPv6 address", true},
      {"http://a<b/", nullptr, "invalid domain character", true},
      {"http://a%25b/", nullptr, "invalid domain character", true},
      {"http://%C3%BC%00.com/", nullptr, "invalid domain character", true},
      {"http://a%00.com/", nullptr, "invalid domain character", true},
      {"http://\xCC\x80x.com/", nullptr, "invalid international domain name", true},
      // A symbol beside right-to-left text: the bidi rule still refuses the label.
      {"http://\xD7\x90h\xE2\x98\x83ttp/", nullptr, "invalid international domain name", true},
      // References against a base, as the relay's tunnel endpoint may be given.
      {"tunnel", "https://host/api", "https://host/tunnel"},
      {"/ws/tunnel", "https://host", "https://host/ws/tunnel"},
      {"", "https://host/a?q#f", "https://host/a?q"},
      {"?x", "https://host/a?q#f", "https://host/a?x"},
      {"/assistant/codex-config-proxy/sessions", "https://u:p@host:8443/a?q#f",
       "https://u:p@host:8443/assistant/codex-config-proxy/sessions"},
      {"//other/p", "https://host/a", "https://other/p"},
      {"https:x", "https://host/a/b", "https://host/a/x"},
      {"HTTPS://other/x", "https://host/a", "https://other/x"},
      {"wss:x", "https://host/a", "wss://x/"},
      {"x", "ftp://host/a", "relative URL without a base", true},
  };
  for (const auto& c : cases) {
    const std::string expected = c.fails ? std::string("error: ") + c.expected : c.expected;
    EXPECT_EQ(outcome(c), expected) << "input " << c.input;
  }
}

TEST(Url, OtherSchemesReportOnlyTheirScheme) {
  // Non-special schemes parse and report only their scheme, lower-cased; host() stays empty and
  // href keeps the rest of the input.
  for (const char* input : {"ftp://host/x", "FILE:///c:/x", "mailto:a@b", "wss-x://h"}) {
    auto r = parse(input);
    ASSERT_TRUE(r) << input;
    EXPECT_FALSE(r->is_special()) << input;
    EXPECT_EQ(r->host(), "") << input;
  }
  EXPECT_EQ(parse("FTP://host/x")->scheme(), "ftp");
  EXPECT_EQ(parse("FTP://host/x")->href(), "ftp://host/x");
}

TEST(Url, ExposesTheParts) {
  // The IPv6 host is reported with its brackets.
  auto r = parse("http://u:p@[::1]:8080/a/b?q=1#frag");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->scheme(), "http");
  EXPECT_EQ(r->username(), "u");
  EXPECT_EQ(r->password(), "p");
  EXPECT_EQ(r->host(), "[::1]");
  EXPECT_EQ(r->port(), 8080);
  EXPECT_EQ(r->path(), "/a/b");
  EXPECT_EQ(r->query(), "q=1");
  EXPECT_EQ(r->fragment(), "frag");
  auto bare = parse("https://h");
  ASSERT_TRUE(bare);
  // For a special URL with no path, port, query or fragment, port is an empty optional and path is
  // "/". Query and fragment are absent rather than empty strings.
  EXPECT_EQ(bare->port(), std::nullopt);
  EXPECT_EQ(bare->path(), "/");
  EXPECT_EQ(bare->query(), std::nullopt);
  EXPECT_EQ(bare->fragment(), std::nullopt);
}

TEST(Url, SchemeChangesOnlyBetweenSpecialSchemes) {
  struct Case {
    const char* href;
    const char* scheme;
    bool changed;
    const char* after;
  } cases[] = {
      {"http://h:443/p?q#f", "https", true, "https://h/p?q#f"},
      {"https://h:80/", "ws", true, "ws://h/"},
      {"https://h/", "wss", true, "wss://h/"},
      {"http://h:8080/", "WS", true, "ws://h:8080/"},
      {"http://h/", "wss:ignored", true, "wss://h/"},
      {"wss://h/", "ftp", false, "wss://h/"},
      {"wss://h/", "", false, "wss://h/"},
      {"wss://h/", "file", false, "wss://h/"},
      {"ftp://h/", "https", false, "ftp://h/"},
  };
  for (const auto& c : cases) {
    auto r = parse(c.href);
    ASSERT_TRUE(r) << c.href;
    EXPECT_EQ(r->set_scheme(c.scheme), c.changed) << c.href << " to " << c.scheme;
    EXPECT_EQ(r->href(), c.after) << c.href << " to " << c.scheme;
  }
}

// Pairs are form-encoded, with space as "+" and "+", "/" and "=" percent-encoded. They join an
// existing query with "&", and a bare "?" gets no leading "&". A fragment stays after the new
// query.
TEST(Url, QueryPairsAreAppendedAfterTheQuery) {
  const pelmo::url::QueryPairs pairs = {{"sessionId", "s 1"}, {"token", "a+b/c=d"}};
  struct Case {
    const char* href;
    const char* after;
  } cases[] = {
      {"wss://h/t", "wss://h/t?sessionId=s+1&token=a%2Bb%2Fc%3Dd"},
      {"wss://h/t?", "wss://h/t?sessionId=s+1&token=a%2Bb%2Fc%3Dd"},
      {"wss://h/t?x=1", "wss://h/t?x=1&sessionId=s+1&token=a%2Bb%2Fc%3Dd"},
      {"wss://h/t#f", "wss://h/t?sessionId=s+1&token=a%2Bb%2Fc%3Dd#f"},
  };
  for (const auto& c : cases) {
    auto r = parse(c.href);
    ASSERT_TRUE(r) << c.href;
    r->append_query_pairs(pairs);
    EXPECT_EQ(r->href(), c.after);
  }
}

// set_query percent-encodes space, quote and non-ASCII bytes. Both an empty string and nullopt
// remove the query together with its "?".
TEST(Url, QuerySetterEncodesAndRemoves) {
  auto r = parse("https://h/p?old#f");
  ASSERT_TRUE(r);
  r->set_query("a b'\xC3\xA9");
  EXPECT_EQ(r->href(), "https://h/p?a%20b%27%C3%A9#f");
  r->set_query("");
  EXPECT_EQ(r->href(), "https://h/p#f");
  r->set_query("x");
  r->set_query(std::nullopt);
  EXPECT_EQ(r->href(), "https://h/p#f");
}

// Only ASCII letters, digits and *-._ stay literal, and space becomes "+". Every other byte is
// percent-encoded, including "~", "!", "'" and parentheses. Empty names and values still produce
// "=", and an empty list gives "".
TEST(Url, FormUrlencodedSerializer) {
  EXPECT_EQ(pelmo::url::form_urlencode({{"aZ09*-._", "~!'() \xC3\xA9&=%+"}}),
            "aZ09*-._=%7E%21%27%28%29+%C3%A9%26%3D%25%2B");
  EXPECT_EQ(pelmo::url::form_urlencode({{"a", ""}, {"", "b"}, {"c", "d"}}), "a=&=b&c=d");
  EXPECT_EQ(pelmo::url::form_urlencode({}), "");
}

}  // namespace
