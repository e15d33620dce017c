/*
 * Checks read_relay_session_response, which takes raw response text rather than a parsed value. It
 * yields the session with its rules, or an error text. The body helper wraps a chosen rules value
 * in an otherwise valid object so each case varies one thing. This reader is strict about the text
 * itself: repeated declared keys, trailing content, a byte-order mark, invalid UTF-8 and lone
 * surrogate escapes are refused. Repeated undeclared keys are allowed.
 */
#include <gtest/gtest.h>

#include <string>

#include "commands/codex_config_proxy/relay_session.hpp"

namespace {

using pelmo::proxy::read_relay_session_response;

// A valid answer whose `rules` member is `rules` and which ends with `tail` inside the object.
std::string body(const std::string& rules, const std::string& tail = "") {
  // tail is spliced in after rules and before the closing brace, so it must begin with a comma to
  // keep the object valid. The token holds +, / and = to show such characters pass through
  // unchanged.
  return R"({"sessionId":"s-1","token":"t+/=","expiresAt":"2026-12-16T10:00:00Z","relayUrl":"/ws","rules":)" + rules + tail +
         "}";
}

// Duplicates and empty strings in the host lists are kept as given, and ports 0 and 65535 both fit
// the uint16_t list. In the array form the five answer fields go by position, and rules is itself
// an array whose missing trailing lists default to empty. Only version is required in rules.
TEST(RelaySessionReader, ReadsEveryFieldInBothForms) {
  auto full = read_relay_session_response(
      body(R"({"version":"7","exactHosts":["a.example","a.example"],"suffixHosts":[".b.example",""],"allowedPorts":[443,0,65535]})"));
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->sessionId, "s-1");
  EXPECT_EQ(full->token, "t+/=");
  EXPECT_EQ(full->expiresAt, "2026-12-16T10:00:00Z");
  EXPECT_EQ(full->relayUrl, "/ws");
  EXPECT_EQ(full->rules.version, "7");
  EXPECT_EQ(full->rules.exactHosts, (std::vector<std::string>{"a.example", "a.example"}));
  EXPECT_EQ(full->rules.suffixHosts, (std::vector<std::string>{".b.example", ""}));
  EXPECT_EQ(full->rules.allowedPorts, (std::vector<std::uint16_t>{443, 0, 65535}));

  auto arrays = read_relay_session_response(R"(["s","t","e","wss://r/t",["v",["x"],[],[8443]]])");
  ASSERT_TRUE(arrays) << arrays.error();
  EXPECT_EQ(arrays->sessionId, "s");
  EXPECT_EQ(arrays->relayUrl, "wss://r/t");
  EXPECT_EQ(arrays->rules.version, "v");
  EXPECT_EQ(arrays->rules.exactHosts, (std::vector<std::string>{"x"}));
  EXPECT_TRUE(arrays->rules.suffixHosts.empty());
  EXPECT_EQ(arrays->rules.allowedPorts, (std::vector<std::uint16_t>{8443}));

  auto only_version = read_relay_session_response(body(R"({"version":""})"));
  ASSERT_TRUE(only_version) << only_version.error();
  EXPECT_EQ(only_version->rules.version, "");
  EXPECT_TRUE(only_version->rules.exactHosts.empty());
  EXPECT_TRUE(only_version->rules.suffixHosts.empty());
  EXPECT_TRUE(only_version->rules.allowedPorts.empty());

  auto escaped = read_relay_session_response(R"(["\u00e9\ud83d\ude00\n","","","",["\"\\"]])");
  ASSERT_TRUE(escaped) << escaped.error();
  EXPECT_EQ(escaped->sessionId, "\xC3\xA9\xF0\x9F\x98\x80\n");
  EXPECT_EQ(escaped->rules.version, "\"\\");
}

// Each body is only judged accepted or refused. A port must be a plain non-negative integer up to
// 65535: -0, 443.0 and 4.43e2 are refused though they equal integers, and 65536 and a number past
// 64 bits are refused too. Space, tab, CR and LF may surround the value, but a form feed may not.
TEST(RelaySessionReader, AcceptsOrRefusesEachBody) {
  struct Case {
    std::string name;
    std::string text;
    bool accepted;
  } cases[] = {
      {"rules with only version", body(R"({"version":"1"})"), true},
      {"rules as a short array", body(R"(["1",["h"]])"), true},
      {"extra key holding an object", body(R"({"version":"1"})", R"(,"extra":{"a":[1,{"a":null,"a":2.5}],"b":true})"), true},
      {"extra key repeated", body(R"({"version":"1","x":1,"x":"y"})", R"(,"x":null,"x":[])"), true},
      {"fields in another order", R"({"rules":{"allowedPorts":[],"version":"1"},"relayUrl":"","expiresAt":"","token":"","sessionId":""})", true},
      {"JSON white space around", " \t\r\n" + body(R"({"version":"1"})") + "\n\t \r", true},
      {"token twice", body(R"({"version":"1"})", R"(,"token":"again")"), false},
      {"version twice", body(R"({"version":"1","version":"2"})"), false},
      {"rules null", body("null"), false},
      {"exactHosts null", body(R"({"version":"1","exactHosts":null})"), false},
      {"suffixHosts holding a number", body(R"({"version":"1","suffixHosts":[1]})"), false},
      {"port 65536", body(R"({"version":"1","allowedPorts":[65536]})"), false},
      {"port -1", body(R"({"version":"1","allowedPorts":[-1]})"), false},
      {"port -0", body(R"({"version":"1","allowedPorts":[-0]})"), false},
      {"port 443.0", body(R"({"version":"1","allowedPorts":[443.0]})"), false},
      {"port 4.43e2", body(R"({"version":"1","allowedPorts":[4.43e2]})"), false},
      {"port as a string", body(R"({"version":"1","allowedPorts":["443"]})"), false},
      {"port null", body(R"({"version":"1","allowedPorts":[null]})"), false},
      {"huge port", body(R"({"version":"1","allowedPorts":[18446744073709551616]})"), false},
      {"text after the closing brace", body(R"({"version":"1"})") + "x", false},
      {"two values", body(R"({"version":"1"})") + " {}", false},
      {"empty body", "", false},
      {"only white space", " \n", false},
      {"byte-order mark before", "\xEF\xBB\xBF" + body(R"({"version":"1"})"), false},
      {"form feed before", "\f" + body(R"({"version":"1"})"), false},
      {"missing relayUrl", R"({"sessionId":"","token":"","expiresAt":"","rules":{"version":"1"}})", false},
      {"missing version", body(R"({"exactHosts":[]})"), false},
      {"sessionId as a number", R"({"sessionId":1,"token":"","expiresAt":"","relayUrl":"","rules":{"version":"1"}})", false},
      {"sessionId null", R"({"sessionId":null,"token":"","expiresAt":"","relayUrl":"","rules":{"version":"1"}})", false},
      {"answer array of four", R"(["s","t","e","r"])", false},
      {"answer array of six", R"(["s","t","e","r",["1"],"x"])", false},
      {"rules array of five", body(R"(["1",[],[],[],[]])"), false},
      {"rules empty array", body("[]"), false},
      {"invalid UTF-8 in a string", body(R"({"version":"\xC3"})"), false},
      {"lone surrogate escape", body(R"({"version":"\ud800"})"), false},
      {"null answer", "null", false},
      {"key case differs", R"({"SessionId":"","token":"","expiresAt":"","relayUrl":"","rules":{"version":"1"}})", false},
      {"unterminated", body(R"({"version":"1"})").substr(0, 40), false},
  };
  for (const auto& c : cases) {
    const auto result = read_relay_session_response(c.text);
    // The error text is appended only on refusal, since an accepted result has none to show.
    EXPECT_EQ(result.has_value(), c.accepted) << c.name << (result ? "" : ": " + result.error());
  }
}

}  // namespace
