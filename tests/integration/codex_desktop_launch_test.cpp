// launch_codex_desktop as the page calls it, through pelmo-invoke: the proxy started against a
// local relay, Codex (a fake) given the proxy's arguments, and traffic through the proxy's port.

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <thread>

#include "codex_machine.hpp"
#include "testkit/background_process.hpp"
#include "testkit/child_process.hpp"
#include "testkit/local_http_server.hpp"
#include "testkit/local_relay.hpp"

namespace pelmo::codex_test {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using nlohmann::json;

constexpr std::string_view allowed_host = "api.allowed.test";

// pelmo-invoke --stay, kept running while the test uses what the call started.
class StayingInvoke {
 public:
  // The constructor blocks until the child prints its first stdout line and parses it with
  // exceptions off, so a non-JSON line becomes a discarded value and the tests' contains("ok")
  // checks fail instead of throwing. This only works because process_ is declared before reply_
  // and is therefore built first.
  explicit StayingInvoke(const json& input)
      : process_({PELMO_INVOKE_PATH, "--stay", "60", "launch_codex_desktop", json{{"input", input}}.dump()},
                 /*capture_stdout=*/true),
        reply_(json::parse(process_.read_line(), nullptr, false)) {}
  // The reference lives only as long as this object, which is why each test binds `reply` in the
  // same scope as the StayingInvoke.
  const json& reply() const { return reply_; }

 private:
  // Must stay declared above reply_, whose initializer reads from it.
  testkit::BackgroundProcess process_;
  json reply_;
};

// Fixture with a fake powershell and a fake Codex.exe at the first fixed candidate path, so
// detection finds an executable and every launch is recorded in fakes.
class DesktopLaunch : public CodexMachine {
 protected:
  DesktopLaunch() {
    fakes.install("powershell");
    fakes.install_at(local_app_data() / "Programs" / "Codex" / "Codex.exe");
  }

  // The argument lists the fake Codex.exe was started with, once it has started `at_least`
  // times; Codex is not waited for, so its run may be recorded a little after the answer.
  std::vector<std::vector<std::string>> codex_starts(std::size_t at_least = 1) const {
    // Bounded at 20 seconds. When fewer than `at_least` starts appear, whatever was collected is
    // returned, so the caller's ASSERT_EQ reports the shortfall instead of hanging.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      // Rebuilt from the full run list on each pass, so counts add up across launches in one
      // fixture. That is why the bounded-answer test passes a growing count.
      std::vector<std::vector<std::string>> starts;
      for (const auto& run : fakes.runs()) {
        if (run.program == "Codex.exe") starts.push_back(run.args);
      }
      if (starts.size() >= at_least || std::chrono::steady_clock::now() > deadline) return starts;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  // Only the prefix is checked, so any --proxy-server= value counts as a proxy.
  static bool has_proxy_argument(const std::vector<std::string>& args) {
    return std::ranges::any_of(args, [](const std::string& arg) { return arg.starts_with("--proxy-server="); });
  }
};

TEST_F(DesktopLaunch, WithATokenCodexGetsTheProxyAndTrafficReachesTheTarget) {
  // Certificates are issued for allowed_host only. Their authority PEM is the sole trust root for
  // the TLS client below.
  const auto certificates = testkit::make_test_certificates({std::string(allowed_host)}, {});
  testkit::LocalEchoTarget target(certificates);
  // The relay accepts exactly allowed_host and forwards it to the echo target's port.
  testkit::LocalRelay relay({.exact_hosts = {std::string(allowed_host)},
                             .targets = {{std::string(allowed_host), target.port()}}});

  // The token is padded with spaces so the Authorization check below proves it was trimmed.
  StayingInvoke invoke({{"accessToken", " user-token "}, {"relayBaseUrl", relay.base_url()}, {"restart", false}});
  const json& reply = invoke.reply();
  ASSERT_TRUE(reply.contains("ok")) << reply.dump();
  const json& status = reply["ok"]["configProxy"];
  EXPECT_EQ(status["enabled"], true);
  EXPECT_EQ(status["allowedHosts"], json::array({allowed_host}));
  // Even with the proxy enabled, closedReason carries the session's expiry and rule version, the
  // same values the log line checks below.
  EXPECT_EQ(status["closedReason"], "active_until=2026-12-16T12:00:00Z,rule_version=7");
  EXPECT_EQ(reply["ok"]["launched"]["installed"], true);

  const auto starts = codex_starts();
  ASSERT_EQ(starts.size(), 1u);
  const auto& args = starts[0];
  // Exactly two arguments, proxy server then bypass list. Anything extra fails here.
  ASSERT_EQ(args.size(), 2u) << json(args).dump();
  ASSERT_TRUE(args[0].starts_with("--proxy-server=http://127.0.0.1:")) << args[0];
  EXPECT_EQ(args[1], "--proxy-bypass-list=localhost;127.0.0.1;::1;*.local;www.pelmo.example;*.pelmo.example");
  const auto port = static_cast<std::uint16_t>(std::stoi(args[0].substr(args[0].rfind(':') + 1)));

  // The session request carried the trimmed token as a bearer token.
  const auto sessions = relay.session_requests();
  // One session request only; a retry or second session would fail here.
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].method, "POST");
  EXPECT_TRUE(std::ranges::any_of(sessions[0].headers, [](const auto& header) {
    return header.first == "Authorization" && header.second == "Bearer user-token";
  }));

  // A TLS conversation with the target, end to end through the proxy and the relay.
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect({asio::ip::address_v4::loopback(), port});
  // The target is named with its literal host, which must match allowed_host and the certificates.
  const std::string connect = "CONNECT api.allowed.test:443 HTTP/1.1\r\nHost: api.allowed.test:443\r\n\r\n";
  asio::write(socket, asio::buffer(connect));
  // 39 is the exact length of the expected status line plus the blank line. asio::read waits for
  // exactly that many bytes, so a larger buffer would block, because no TLS bytes flow before the
  // handshake starts.
  std::string established(39, '\0');
  asio::read(socket, asio::buffer(established));
  EXPECT_EQ(established, "HTTP/1.1 200 Connection Established\r\n\r\n");
  asio::ssl::context context(asio::ssl::context::tls_client);
  context.add_certificate_authority(asio::buffer(certificates.authority_pem));
  // verify_peer only checks the chain. The SSL_set1_host call below adds the hostname check, and
  // SNI lets the target present the matching certificate.
  context.set_verify_mode(asio::ssl::verify_peer);
  asio::ssl::stream<tcp::socket&> tls(socket, context);
  SSL_set_tlsext_host_name(tls.native_handle(), "api.allowed.test");
  SSL_set1_host(tls.native_handle(), "api.allowed.test");
  // The handshake runs on the same socket after the CONNECT reply, so TLS passes through both the
  // proxy and the relay to the echo target.
  tls.handshake(asio::ssl::stream_base::client);
  asio::write(tls, asio::buffer(std::string_view("hello through the tunnel")));
  // 24 is the length of the message sent above. The echo must return it byte for byte.
  std::string echoed(24, '\0');
  asio::read(tls, asio::buffer(echoed));
  EXPECT_EQ(echoed, "hello through the tunnel");

  // The log names the proxy but never the token.
  const auto log = log_messages();
  // The port in the middle varies, so only the fixed start and end are matched. suffix_hosts is
  // empty because the relay was given exact hosts only.
  EXPECT_TRUE(std::ranges::any_of(log, [](const std::string& m) {
    return m.starts_with("launch_codex_desktop: proxy started port=") &&
           m.ends_with(", expires_at=2026-12-16T12:00:00Z, rule_version=7, exact_hosts=api.allowed.test, suffix_hosts=");
  }));
  // Every message is searched for the raw token, not just the proxy line.
  for (const auto& message : log) EXPECT_EQ(message.find("user-token"), std::string::npos) << message;
}

TEST_F(DesktopLaunch, RefusedSessionLaunchesWithoutTheProxy) {
  // The relay refuses the session request with HTTP 401.
  testkit::LocalRelay relay({.session_status = 401});
  StayingInvoke invoke({{"accessToken", "user-token"}, {"relayBaseUrl", relay.base_url()}});
  const json& reply = invoke.reply();
  ASSERT_TRUE(reply.contains("ok")) << reply.dump();
  // The whole status is compared: disabled, empty host lists and zero bytes, with the refusal text
  // as closedReason.
  EXPECT_EQ(reply["ok"]["configProxy"],
            (json{{"enabled", false},
                  {"allowedHosts", json::array()},
                  {"blockedHosts", json::array()},
                  {"bytesProxied", 0},
                  {"closedReason", "汉化服务认证失败，请重新登录后再试"}}));
  const auto starts = codex_starts();
  ASSERT_EQ(starts.size(), 1u);
  // Codex.exe is still started once, just without the proxy argument.
  EXPECT_FALSE(has_proxy_argument(starts[0]));
  EXPECT_TRUE(std::ranges::any_of(log_messages(), [](const std::string& m) {
    return m == "launch_codex_desktop: proxy failed; launching without proxy: 汉化服务认证失败，请重新登录后再试";
  }));
}

TEST_F(DesktopLaunch, SessionAnswersOverTheBoundLaunchWithoutTheProxy) {
  // 256 MiB of filler, far beyond any bound the launcher keeps.
  constexpr std::uint64_t endless = 256 * 1024 * 1024;
  // A string that never ends, until the relay closes the connection after 256 MiB.
  testkit::ScriptedResponse unterminated;
  // Opens a JSON string that the chunked filler extends but never closes.
  unterminated.body = R"({"sessionId":")";
  unterminated.framing = testkit::ScriptedResponse::Framing::chunked;
  unterminated.filler = 'a';
  unterminated.filler_size = endless;
  // A valid answer whose extra key holds 2 MiB.
  testkit::ScriptedResponse valid;
  // Well-formed JSON carrying a 2 MiB extra field. It must still be refused with the same reason
  // as the endless body, so the bound is on size, not on parse failure.
  valid.body = R"({"sessionId":"s","token":"t","expiresAt":"e","relayUrl":"/r","rules":{"version":"1","allowedPorts":[443]},)"
               R"("extra":")" + std::string(2 * 1024 * 1024, 'x') + R"("})";
  const std::pair<const char*, testkit::ScriptedResponse> cases[] = {{"a string without end", unterminated},
                                                                      {"a valid answer over the bound", valid}};
  // Counts launches across cases, since fakes keeps every run for the whole fixture.
  std::size_t launches = 0;
  for (const auto& [name, response] : cases) {
    SCOPED_TRACE(name);
    // A fresh server per case, so requests()[0] below belongs to this case.
    testkit::LocalHttpServer relay;
    relay.set_response("/assistant/codex-config-proxy/sessions", response);
    const json input = {{"accessToken", "user-token"}, {"relayBaseUrl", relay.url("")}};
    // Runs without --stay and waits for exit, capturing stdout, stderr and peak memory.
    const auto run = testkit::run_child({PELMO_INVOKE_PATH, "launch_codex_desktop", json{{"input", input}}.dump()});
    const json reply = json::parse(run.out, nullptr, false);
    ASSERT_TRUE(reply.contains("ok")) << run.out << run.err;
    EXPECT_EQ(reply["ok"]["configProxy"]["enabled"], false);
    EXPECT_EQ(reply["ok"]["configProxy"]["closedReason"], "汉化服务响应异常");
    // Expects 1 start after the first case and 2 after the second.
    const auto starts = codex_starts(++launches);
    ASSERT_EQ(starts.size(), launches);
    EXPECT_FALSE(has_proxy_argument(starts.back()));
    // The program held about the bound, never the answer, and the relay stopped just past the bound.
    EXPECT_LT(run.peak_memory_kib, 64 * 1024);
    // Waits until the server has finished answering, so body_bytes_sent is final before it is
    // read.
    ASSERT_TRUE(relay.wait_for_answers(1, std::chrono::seconds(20)));
    // Under 32 MiB sent means the client closed the connection well before the 256 MiB filler
    // ended.
    EXPECT_LT(*relay.requests()[0].body_bytes_sent, 32u * 1024 * 1024);
  }
}

TEST_F(DesktopLaunch, BlankTokenMeansNoProxy) {
  // No relayBaseUrl is given, so the begin log shows <default>. The workspace path is logged
  // exactly as passed.
  StayingInvoke invoke({{"accessToken", "   "}, {"workspaceRoot", "~/Pelmo Workspace"}, {"restart", false}});
  const json& reply = invoke.reply();
  ASSERT_TRUE(reply.contains("ok")) << reply.dump();
  EXPECT_EQ(reply["ok"]["configProxy"]["enabled"], false);
  // A whitespace-only token is treated as absent, giving not_requested rather than a relay
  // failure.
  EXPECT_EQ(reply["ok"]["configProxy"]["closedReason"], "not_requested");
  const auto starts = codex_starts();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_FALSE(has_proxy_argument(starts[0]));
  const auto log = log_messages();
  ASSERT_FALSE(log.empty());
  EXPECT_TRUE(std::ranges::any_of(log, [](const std::string& m) {
    return m.starts_with(
        "launch_codex_desktop: begin access_token_present=false, relay_base_url=<default>, "
        "workspace_root=~/Pelmo Workspace, restart=false, log_path=");
  }));
}

TEST_F(DesktopLaunch, BlankWorkspaceFailsBeforeAnything) {
  // A whitespace-only workspaceRoot is rejected.
  StayingInvoke invoke({{"accessToken", "user-token"}, {"workspaceRoot", "  "}});
  EXPECT_EQ(invoke.reply(), (json{{"err", "path is required"}}));
  // No program runs at all, neither powershell nor Codex.exe, so the check happens before
  // detection and launch.
  EXPECT_TRUE(fakes.runs().empty());
}

}  // namespace
}  // namespace pelmo::codex_test
