// The relay session request against a local HTTP server.
#include <gtest/gtest.h>

#include <string>

#include "commands/codex_config_proxy/relay_session.hpp"
#include "support/http_client.hpp"
#include "testkit/local_http_server.hpp"
#include "testkit/ports.hpp"

namespace {

using namespace std::chrono_literals;
using pelmo::proxy::detail::create_relay_session;
using pelmo::testkit::LocalHttpServer;
using pelmo::testkit::ScriptedResponse;

constexpr const char* kPath = "/assistant/codex-config-proxy/sessions";
constexpr const char* kToken = "service-token-123";
// Wait given to most calls; the cases that need more time pass their own.
constexpr auto kWait = 1500ms;

// Exact failure texts that create_relay_session returns, compared whole against its results.
const std::string kTimedOut = "连接超时，请检查网络或关闭代理/VPN后重试";
const std::string kCannotConnect = "无法连接汉化服务（DNS或网络不通），请检查网络或关闭代理/VPN后重试";
const std::string kNetworkFailed = "网络异常，请检查网络连接后重试";
const std::string kBodyFailed = "汉化服务响应异常";
const std::string kBadAnswer = "汉化服务返回数据异常";

// Complete answer with every field set, used wherever a session is expected.
const std::string kValidBody =
    R"({"sessionId":"s-1","token":"relay-secret","expiresAt":"2026-12-16T10:00:00Z","relayUrl":"/tunnel",)"
    R"("rules":{"version":"3","exactHosts":["chatgpt.com"],"suffixHosts":[".openai.com"],"allowedPorts":[443]}})";

// Scripted reply with only status and body set; every other ScriptedResponse field keeps its
// default.
ScriptedResponse answer(int status, std::string body = "") {
  ScriptedResponse r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// Folds a session into "session <id>" and a failure into its text, so one EXPECT_EQ checks both
// kinds of result.
std::string outcome(const std::expected<pelmo::proxy::RelaySessionResponse, std::string>& r) {
  return r ? "session " + r->sessionId : r.error();
}

TEST(RelaySession, SendsOnePostWithTheBearerTokenAndNoBody) {
  LocalHttpServer server;
  server.set_response(kPath, answer(200, kValidBody));
  // A base with a path still reaches the endpoint at the root.
  auto session = create_relay_session(server.url("/api"), "  " + std::string(kToken) + "\t", kWait);
  ASSERT_TRUE(session) << session.error();
  EXPECT_EQ(session->sessionId, "s-1");
  EXPECT_EQ(session->token, "relay-secret");
  EXPECT_EQ(session->expiresAt, "2026-12-16T10:00:00Z");
  EXPECT_EQ(session->relayUrl, "/tunnel");
  EXPECT_EQ(session->rules.version, "3");
  EXPECT_EQ(session->rules.exactHosts, std::vector<std::string>{"chatgpt.com"});
  EXPECT_EQ(session->rules.suffixHosts, std::vector<std::string>{".openai.com"});
  EXPECT_EQ(session->rules.allowedPorts, std::vector<std::uint16_t>{443});

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& request = requests[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, kPath);
  EXPECT_TRUE(request.body.empty());
  // Header names are matched case-insensitively, so exactly one Authorization header, in any
  // letter case, must be sent.
  int authorizations = 0;
  for (const auto& [name, value] : request.headers) {
    if (pelmo::http::ascii_iequals(name, "authorization")) {
      ++authorizations;
      EXPECT_EQ(value, "Bearer " + std::string(kToken));
    }
  }
  // An empty POST may carry Content-Length: 0 or omit it, but must not use chunked transfer
  // encoding.
  EXPECT_EQ(request.header("content-length").value_or("0"), "0");
  EXPECT_EQ(request.header("transfer-encoding"), std::nullopt);
  EXPECT_EQ(authorizations, 1);
}

TEST(RelaySession, StatusesMapToTheirTexts) {
  struct Case {
    int status;
    std::string expected;
  } cases[] = {
      {401, "汉化服务认证失败，请重新登录后再试"},
      {403, "汉化服务认证失败，请重新登录后再试"},
      {402, "汉化服务异常 (HTTP 402)，请稍后重试"},
      {404, "汉化服务异常 (HTTP 404)，请稍后重试"},
      {429, "汉化服务异常 (HTTP 429)，请稍后重试"},
      {500, "汉化服务暂时不可用，请稍后重试"},
      {503, "汉化服务暂时不可用，请稍后重试"},
      // 2xx with an empty body: the body is read and is no answer.
      {200, kBadAnswer},
      {201, kBadAnswer},
      {204, kBadAnswer},
  };
  // A fresh server per case, and exactly one request each, shows that no status leads to a retry.
  for (const auto& c : cases) {
    LocalHttpServer server;
    server.set_response(kPath, answer(c.status));
    EXPECT_EQ(outcome(create_relay_session(server.url(""), kToken, kWait)), c.expected) << c.status;
    EXPECT_EQ(server.requests().size(), 1u) << c.status;
  }
}

TEST(RelaySession, TheBodyIsNotReadForAFailedStatus) {
  // A body that would stall for longer than the wait is not waited for after a 404.
  LocalHttpServer server;
  // The 4096-byte body stops after 10 bytes for 20 s, far past the 5 s wait, so getting the 404
  // text back shows the result came from the status alone.
  ScriptedResponse stalled = answer(404, std::string(4096, 'x'));
  stalled.stall_after = 10;
  stalled.stall_for = 20s;
  server.set_response(kPath, stalled);
  EXPECT_EQ(outcome(create_relay_session(server.url(""), kToken, 5s)), "汉化服务异常 (HTTP 404)，请稍后重试");
}

TEST(RelaySession, WaitsAndConnectionFailures) {
  // Three replies that fail in different places: a head that comes too late gives the timeout
  // text, while a stalled or cut body gives the body text.
  ScriptedResponse slow_head = answer(200, kValidBody);
  slow_head.delay_before_head = 20s;
  ScriptedResponse stalled_body = answer(200, kValidBody);
  stalled_body.stall_after = 20;
  stalled_body.stall_for = 20s;
  ScriptedResponse cut_body = answer(200, kValidBody);
  cut_body.close_after = 20;
  // The head and the body each get the whole wait. Each comes just past half of it, so each
  // leaves nearly half the wait to spare on a slow machine while the two together still take
  // longer than the wait (a slower machine only takes them further past it).
  ScriptedResponse late_parts = answer(200, kValidBody);
  // With a 4 s wait, the head comes after 2.1 s and the body resumes 2.1 s later. Each part is 1.9
  // s inside the wait, but together they take 4.2 s. Success shows the wait is applied to each
  // part separately.
  late_parts.delay_before_head = 2100ms;
  late_parts.stall_after = 20;
  late_parts.stall_for = 2100ms;
  struct Case {
    std::string name;
    ScriptedResponse response;
    std::chrono::milliseconds wait;
    std::string expected;
  } cases[] = {
      {"head later than the wait", slow_head, kWait, kTimedOut},
      {"body stalls after the head", stalled_body, kWait, kBodyFailed},
      {"body cut short", cut_body, kWait, kBodyFailed},
      {"head and body each within the wait, together beyond it", late_parts, 4s, "session s-1"},
  };
  for (const auto& c : cases) {
    LocalHttpServer server;
    server.set_response(kPath, c.response);
    EXPECT_EQ(outcome(create_relay_session(server.url(""), kToken, c.wait)), c.expected) << c.name;
  }

  // Resolution of a 64-letter label fails inside the resolver, before any query leaves the host.
  const std::string unresolvable = "http://" + std::string(64, 'a') + ".invalid";
  // A refused local connection and an unresolvable host both map to the same cannot-connect text.
  const std::string refused = "http://127.0.0.1:" + std::to_string(pelmo::testkit::closed_local_port());
  EXPECT_EQ(outcome(create_relay_session(refused, kToken, kWait)), kCannotConnect);
  EXPECT_EQ(outcome(create_relay_session(unresolvable, kToken, kWait)), kCannotConnect);
}

TEST(RelaySession, RefusedTokensSendNothing) {
  LocalHttpServer server;
  server.set_response(kPath, answer(200, kValidBody));
  struct Case {
    std::string token;
    std::string expected;
  } cases[] = {
      {"", "assistant session token is required"},
      {" \t\r\n ", "assistant session token is required"},
      {"abc\ndef", kNetworkFailed},
      {"abc\rX-Injected: 1", kNetworkFailed},
      {std::string("abc\0def", 7), kNetworkFailed},
      {"abc\x7f", kNetworkFailed},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(create_relay_session(server.url(""), c.token, kWait)), c.expected);
  }
  // A blank token is refused before the base URL is looked at.
  EXPECT_EQ(outcome(create_relay_session("not a url", " ", kWait)), "assistant session token is required");
  // With a usable token, an unparsable base URL surfaces the URL parser's own text.
  EXPECT_EQ(outcome(create_relay_session("not a url", kToken, kWait)), "relative URL without a base");
  EXPECT_TRUE(server.requests().empty());
}

TEST(RelaySession, BodiesAreReadStrictly) {
  // Every field but rules, so each case supplies rules and what follows them.
  const std::string head = R"({"sessionId":"s-1","token":"t","expiresAt":"e","relayUrl":"/r","rules":)";
  struct Case {
    std::string name;
    std::string body;
    bool accepted;
  } cases[] = {
      {"only version in rules", head + R"({"version":"1"}})", true},
      {"extra key holding an object", head + R"({"version":"1"},"extra":{"k":[1,{"x":null}]}})", true},
      {"array forms", R"(["s-1","t","e","/r",["1",["h"],[],[443]]])", true},
      {"token twice", head + R"({"version":"1"},"token":"u"})", false},
      {"rules null", head + "null}", false},
      {"port 65536", head + R"({"version":"1","allowedPorts":[65536]}})", false},
      {"port -1", head + R"({"version":"1","allowedPorts":[-1]}})", false},
      {"port 443.0", head + R"({"version":"1","allowedPorts":[443.0]}})", false},
      {"text after the value", head + R"({"version":"1"}} x)", false},
      {"answer array too long", R"(["s-1","t","e","/r",["1"],1])", false},
      {"empty body", "", false},
  };
  // Every refused body gives the bad-answer text, while accepted ones must still yield session
  // s-1.
  for (const auto& c : cases) {
    LocalHttpServer server;
    server.set_response(kPath, answer(200, c.body));
    EXPECT_EQ(outcome(create_relay_session(server.url(""), kToken, kWait)), c.accepted ? "session s-1" : kBadAnswer)
        << c.name;
  }
}

TEST(RelaySession, AnAnswerOverItsBoundIsNotRead) {
  // Largest body, in bytes, that is still read (1 MiB).
  constexpr std::size_t bound = 1024 * 1024;
  // The valid answer with an extra key whose text brings it to `size` bytes.
  const auto padded = [](std::size_t size) {
    // The valid body without its closing brace, plus an opening padding key. Two bytes are kept
    // back for the closing quote and brace, so the result is exactly size bytes long.
    const std::string head = kValidBody.substr(0, kValidBody.size() - 1) + R"(,"padding":")";
    return head + std::string(size - head.size() - 2, 'p') + "\"}";
  };
  const auto chunked = [](ScriptedResponse response) {
    response.framing = ScriptedResponse::Framing::chunked;
    return response;
  };
  // A string that never ends, 256 MiB before the relay closes the connection.
  ScriptedResponse unterminated = answer(200, R"({"sessionId":")");
  unterminated.framing = ScriptedResponse::Framing::until_close;
  unterminated.filler = 'a';
  unterminated.filler_size = 256 * 1024 * 1024;
  struct Case {
    std::string name;
    ScriptedResponse response;
    std::string expected;
  } cases[] = {
      {"exactly the bound", answer(200, padded(bound)), "session s-1"},
      {"exactly the bound, chunked", chunked(answer(200, padded(bound))), "session s-1"},
      {"one byte more", answer(200, padded(bound + 1)), kBodyFailed},
      {"one byte more, chunked", chunked(answer(200, padded(bound + 1))), kBodyFailed},
      {"a string without end", unterminated, kBodyFailed},
  };
  for (const auto& c : cases) {
    LocalHttpServer server;
    server.set_response(kPath, c.response);
    EXPECT_EQ(outcome(create_relay_session(server.url(""), kToken, kWait)), c.expected) << c.name;
    // What the relay got out before the connection went: the bound and what the sockets hold.
    ASSERT_TRUE(server.wait_for_answers(1, 20s)) << c.name;
    // Less than 32 MiB sent shows the client stopped reading far short of the 256 MiB filler.
    EXPECT_LT(*server.requests()[0].body_bytes_sent, 32u * 1024 * 1024) << c.name;
  }
}

TEST(RelaySession, NoFailureTextHoldsTheToken) {
  LocalHttpServer server;
  server.set_response(kPath, answer(401));
  // One base answers 401 and the other refuses the connection, so both the status path and the
  // connection path are checked for leaks of the token.
  const std::string bases[] = {server.url(""), "http://127.0.0.1:" + std::to_string(pelmo::testkit::closed_local_port())};
  for (const auto& base : bases) {
    auto r = create_relay_session(base, kToken, kWait);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().find(kToken), std::string::npos) << r.error();
  }
}

}  // namespace
