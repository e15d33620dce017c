// The config proxy end to end on loopback: the CONNECT front, the tunnel through a local relay,
// the proxy's lifetime and the one user it serves.
#include "commands/codex_config_proxy/config_proxy.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iterator>
#include <set>
#include <optional>

#include <future>
#include <sstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "core/runtime_log.hpp"
#include "platform/linux/peer_lookup.hpp"
#include "platform/open_file_limit.hpp"
#include "testkit/local_relay.hpp"
#include "testkit/scoped_env.hpp"

namespace pelmo::proxy {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using Outcome = std::expected<void, std::string>;

constexpr std::string_view allowed_host = "api.allowed.test";

RelaySessionResponse session_for(const testkit::LocalRelay* relay, RelayRules rules) {
  return {"session-1", "relay tok+en/=", "2026-12-16T12:00:00Z", relay ? "/tunnel" : "", std::move(rules)};
}

RelayRules allow_host(std::string host = std::string(allowed_host)) { return {"7", {std::move(host)}, {}, {443}}; }

// Runs one connection task on a runtime of its own; the test plays the client with blocking sockets.
class FrontHarness {
 public:
  explicit FrontHarness(ConfigProxyContext context) : acceptor_(io_, {asio::ip::address_v4::loopback(), 0}) {
    asio::co_spawn(
        io_,
        [this, context = std::move(context)]() mutable -> asio::awaitable<void> {
          tcp::socket socket = co_await acceptor_.async_accept(asio::use_awaitable);
          outcome_.set_value(co_await proxy_connection_task(std::move(context), std::move(socket)));
        },
        asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~FrontHarness() {
    io_.stop();
    thread_.join();
  }

  tcp::socket connect() {
    tcp::socket socket(client_io_);
    socket.connect(acceptor_.local_endpoint());
    socket.set_option(tcp::no_delay(true));
    timeval timeout{5, 0};
    setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    return socket;
  }

  // The task's outcome, or a marker when it did not end in time.
  std::string outcome_text(std::chrono::seconds wait = std::chrono::seconds(5)) {
    auto future = outcome_.get_future();
    if (future.wait_for(wait) != std::future_status::ready) return "<still running>";
    const Outcome outcome = future.get();
    return outcome ? "<ok>" : outcome.error();
  }

 private:
  asio::io_context io_;
  asio::io_context client_io_;
  tcp::acceptor acceptor_;
  std::promise<Outcome> outcome_;
  std::thread thread_;
};

// Everything the client receives until the proxy closes the connection.
std::string read_until_closed(tcp::socket& socket) {
  std::string received;
  std::array<char, 4096> buffer{};
  boost::system::error_code ec;
  for (;;) {
    const std::size_t n = socket.read_some(asio::buffer(buffer), ec);
    if (ec) break;
    received.append(buffer.data(), n);
  }
  return received;
}

void send(tcp::socket& socket, std::string_view bytes) { asio::write(socket, asio::buffer(bytes)); }

std::string read_exactly(tcp::socket& socket, std::size_t size) {
  std::string bytes(size, '\0');
  asio::read(socket, asio::buffer(bytes));
  return bytes;
}

ConfigProxyContext context_without_relay(RelayRules rules) {
  return {"http://127.0.0.1:9", session_for(nullptr, std::move(rules)), {}};
}

TEST(ConnectFrontOnTheWire, RefusalAndSilentFailures) {
  struct Case {
    std::vector<std::string> sends;  // each sent separately, with a pause between
    bool shut_down_after;            // the client ends its data after sending
    std::string reply;               // bytes the client receives before the close
    std::string outcome;
  };
  const std::string refused(connect_refused_reply);
  const std::string padding(16384 - 34, 'x');
  const std::string head_start = "CONNECT other.test:443 HTTP/1.1\r\nX-Pad: ";
  const std::vector<Case> cases = {
      {{"CONNECT other.test:443 HTTP/1.1\r\n\r\n"}, false, refused, "CONNECT target is not allowed by relay rules"},
      {{"C", "O", "N", "N", "E", "C", "T", " ", "o.t:443 HTTP/1.1\r", "\n", "\r", "\n"},
       false,
       refused,
       "CONNECT target is not allowed by relay rules"},
      {{}, true, "", "CONNECT request ended before headers completed"},
      {{"CONNECT other.test:443 HTTP/1.1\r\n"}, true, "", "CONNECT request ended before headers completed"},
      {{"connect other.test:443 HTTP/1.1\r\n\r\n"}, false, "", "only CONNECT requests are supported"},
      {{"GET http://other.test/ HTTP/1.1\r\n\r\n"}, false, "", "only CONNECT requests are supported"},
      {{"CONNECT other.test:80 HTTP/1.1\r\n\r\n"}, false, "", "CONNECT target port is not allowed"},
      {{"CONNECT [::1]:443 HTTP/1.1\r\n\r\n"}, false, refused, "CONNECT target is not allowed by relay rules"},
      {{"CONNECT other.test:443 HTTP/1.1\r\n\r\n\xFF"}, false, "", "CONNECT header is invalid"},
      // 16384 bytes without the end of the head: one more read; the terminator then completes it.
      {{head_start + std::string(16384 - head_start.size(), 'x'), "\r\n\r\n"},
       false,
       refused,
       "CONNECT target is not allowed by relay rules"},
      // The read that takes the buffer past 16384 bytes without a terminator ends the task.
      {{head_start + std::string(16384 - head_start.size(), 'x'), "y"}, false, "", "CONNECT request header is too large"},
      // A read that crosses the limit and completes the head is accepted.
      {{head_start + std::string(16383 - head_start.size(), 'x'), "yy\r\n\r\n"},
       false,
       refused,
       "CONNECT target is not allowed by relay rules"},
  };
  for (const auto& c : cases) {
    FrontHarness harness(context_without_relay(allow_host()));
    tcp::socket client = harness.connect();
    for (const auto& bytes : c.sends) {
      send(client, bytes);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (c.shut_down_after) client.shutdown(tcp::socket::shutdown_send);
    EXPECT_EQ(harness.outcome_text(), c.outcome) << c.sends.size() << " sends";
    EXPECT_EQ(read_until_closed(client), c.reply) << c.outcome;
  }
}

TEST(ConnectFrontOnTheWire, SilentClientKeepsItsTask) {
  FrontHarness harness(context_without_relay(allow_host()));
  tcp::socket client = harness.connect();
  EXPECT_EQ(harness.outcome_text(std::chrono::seconds(1)), "<still running>");
}

TEST(ConnectFrontOnTheWire, UnreachableRelayLeavesTheClientWithoutReply) {
  // Nothing listens on port 9 of the loopback address; "host.invalid" never resolves.
  for (const std::string base : {"http://127.0.0.1:9", "http://host.invalid"}) {
    ConfigProxyContext context{base, session_for(nullptr, allow_host()), {}};
    FrontHarness harness(std::move(context));
    tcp::socket client = harness.connect();
    send(client, "CONNECT api.allowed.test:443 HTTP/1.1\r\n\r\n");
    EXPECT_NE(harness.outcome_text(std::chrono::seconds(20)), "<ok>") << base;
    EXPECT_EQ(read_until_closed(client), "") << base;
  }
}

// A proxy client that has been answered 200 and now speaks through the tunnel.
struct OpenTunnel {
  std::unique_ptr<FrontHarness> harness;
  tcp::socket client;
};

OpenTunnel open_tunnel(const testkit::LocalRelay& relay, TlsTrust trust = {}) {
  ConfigProxyContext context{relay.base_url(), session_for(&relay, allow_host()), std::move(trust)};
  auto harness = std::make_unique<FrontHarness>(std::move(context));
  tcp::socket client = harness->connect();
  send(client, "CONNECT API.allowed.test.:443 HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(read_exactly(client, connect_established_reply.size()), connect_established_reply);
  return {std::move(harness), std::move(client)};
}

TEST(RelayTunnel, CarriesBytesBothWaysAsBinaryMessages) {
  testkit::LocalEchoTarget target;
  testkit::LocalRelay relay({.targets = {{std::string(allowed_host), target.port()}}});
  auto tunnel = open_tunnel(relay);

  send(tunnel.client, "0123456789");
  EXPECT_EQ(read_exactly(tunnel.client, 10), "0123456789");
  const std::string burst(40000, 'b');
  send(tunnel.client, burst);
  EXPECT_EQ(read_exactly(tunnel.client, burst.size()), burst);
  tunnel.client.shutdown(tcp::socket::shutdown_send);
  EXPECT_EQ(tunnel.harness->outcome_text(), "<ok>");
  ASSERT_TRUE(relay.wait_for_ended_tunnels(1));

  const auto record = relay.tunnels().at(0);
  EXPECT_EQ(record.query.at("sessionId"), "session-1");
  EXPECT_EQ(record.query.at("token"), "relay tok+en/=");
  EXPECT_EQ(record.query.at("targetHost"), allowed_host);
  EXPECT_EQ(record.query.at("targetPort"), "443");
  // The default handshake: no headers of the proxy's own.
  std::vector<std::string> headers = record.headers;
  std::sort(headers.begin(), headers.end());
  EXPECT_EQ(headers,
            (std::vector<std::string>{"connection", "host", "sec-websocket-key", "sec-websocket-version", "upgrade"}));
  ASSERT_FALSE(record.message_sizes.empty());
  EXPECT_EQ(record.message_sizes.front(), 10u);
  std::size_t total = 0;
  for (std::size_t i = 1; i < record.message_sizes.size(); ++i) {
    EXPECT_LE(record.message_sizes[i], 16384u);
    total += record.message_sizes[i];
  }
  EXPECT_EQ(total, burst.size());
  EXPECT_GE(record.message_sizes.size(), 4u);  // 40000 bytes need at least three messages after the first
  EXPECT_TRUE(record.close_received);          // the client's end of data sends a Close
}

TEST(RelayTunnel, TextAndPingFromTheRelay) {
  testkit::LocalEchoTarget target;
  testkit::LocalRelay relay(
      {.targets = {{std::string(allowed_host), target.port()}}, .first_text_message = "héllo", .ping_first = true});
  auto tunnel = open_tunnel(relay);
  // The Ping wrote nothing; the Text message arrives as its UTF-8 bytes.
  EXPECT_EQ(read_exactly(tunnel.client, std::string("héllo").size()), "héllo");
  send(tunnel.client, "echo");
  EXPECT_EQ(read_exactly(tunnel.client, 4), "echo");
}

TEST(RelayTunnel, RelayCloseShutsTheClientSide) {
  testkit::LocalEchoTarget target;
  testkit::LocalRelay relay({.targets = {{std::string(allowed_host), target.port()}}, .close_after_first_message = true});
  auto tunnel = open_tunnel(relay);
  send(tunnel.client, "one");
  EXPECT_EQ(read_until_closed(tunnel.client), "");
  EXPECT_EQ(tunnel.harness->outcome_text(), "<ok>");
}

// How the client's stream ended, and when.
struct StreamEnd {
  boost::system::error_code how;
  std::chrono::milliseconds after;
};

// Reads until the stream ends, at most 5 s (then `how` is timed_out); the bytes are dropped.
StreamEnd read_to_end(tcp::socket& socket) {
  const auto start = std::chrono::steady_clock::now();
  const auto waited = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  };
  std::array<char, 4096> buffer{};
  boost::system::error_code ec;
  while (!ec) {
    pollfd readable{socket.native_handle(), POLLIN, 0};
    const auto left = std::chrono::milliseconds(5000) - waited();
    if (left.count() <= 0 || ::poll(&readable, 1, static_cast<int>(left.count())) == 0) {
      return {asio::error::timed_out, waited()};
    }
    socket.read_some(asio::buffer(buffer), ec);
  }
  return {ec, waited()};
}

TEST(RelayTunnel, EndsAtOnceWhenTheRelayIsSlowToClose) {
  using testkit::RelayClosing;
  const auto certificates = testkit::make_test_certificates({"localhost"}, {"127.0.0.1"});
  struct Case {
    RelayClosing closing;  // never_answers: the client ends its data; closes_and_stays: the relay sends a Close
    bool tls;
  };
  const Case cases[] = {{RelayClosing::never_answers, false},
                        {RelayClosing::never_answers, true},
                        {RelayClosing::closes_and_stays, false},
                        {RelayClosing::closes_and_stays, true}};
  for (const auto& c : cases) {
    const auto name = std::string(c.closing == RelayClosing::never_answers ? "never answers" : "closes and stays") +
                      (c.tls ? " over wss" : " over ws");
    testkit::LocalRelay relay({.closing = c.closing,
                               .tls = c.tls ? std::optional(certificates) : std::nullopt});
    auto tunnel = open_tunnel(relay, {c.tls ? certificates.authority_pem : ""});
    if (c.closing == RelayClosing::never_answers) {
      send(tunnel.client, "abc");
      tunnel.client.shutdown(tcp::socket::shutdown_send);
    }
    const StreamEnd end = read_to_end(tunnel.client);
    EXPECT_EQ(end.how, asio::error::eof) << name << ": " << end.how.message();
    EXPECT_LT(end.after, std::chrono::seconds(1)) << name;
    EXPECT_EQ(tunnel.harness->outcome_text(std::chrono::seconds(1)), "<ok>") << name;
    // The proxy closed the relay's connection itself.
    const bool relay_side_ended = relay.wait_for_ended_tunnels(1, 1000);
    EXPECT_TRUE(relay_side_ended) << name;
    if (relay_side_ended && c.closing == RelayClosing::never_answers) {
      const auto record = relay.tunnels().at(0);
      EXPECT_EQ(record.message_sizes, std::vector<std::size_t>{3}) << name;
      EXPECT_TRUE(record.close_received) << name;
    }
  }
}

TEST(RelayTunnel, WssVerifiesTheRelayCertificate) {
  testkit::LocalEchoTarget target;
  struct Case {
    std::vector<std::string> dns_names, ips;
    bool trusted;
    bool works;
  };
  const Case cases[] = {
      {{"localhost"}, {"127.0.0.1"}, true, true},
      {{"localhost"}, {"127.0.0.1"}, false, false},    // a root outside the trusted set
      {{"other.example"}, {"10.9.9.9"}, true, false},  // a certificate for another name
  };
  for (const auto& c : cases) {
    const auto certificates = testkit::make_test_certificates(c.dns_names, c.ips);
    testkit::LocalRelay relay({.targets = {{std::string(allowed_host), target.port()}}, .tls = certificates});
    ConfigProxyContext context{relay.base_url(), session_for(&relay, allow_host()),
                               {c.trusted ? certificates.authority_pem : ""}};
    FrontHarness harness(std::move(context));
    tcp::socket client = harness.connect();
    send(client, "CONNECT api.allowed.test:443 HTTP/1.1\r\n\r\n");
    if (c.works) {
      EXPECT_EQ(read_exactly(client, connect_established_reply.size()), connect_established_reply);
      send(client, "ping");
      EXPECT_EQ(read_exactly(client, 4), "ping");
    } else {
      EXPECT_NE(harness.outcome_text(), "<ok>");
      EXPECT_EQ(read_until_closed(client), "");
    }
  }
}

TEST(RelayTunnelUrl, BuildsFromTheSession) {
  const ConnectTarget target{"api.example.com", 443};
  struct Case {
    std::string base, relay_url, expected;
  };
  const Case cases[] = {
      {"https://relay.test", "wss://t.test:8443/t", "wss://t.test:8443/t?sessionId=s&token=a%2Bb%2Fc%3D+d&targetHost=api.example.com&targetPort=443"},
      {"https://relay.test", "https://t.test/p", "wss://t.test/p?sessionId=s&token=a%2Bb%2Fc%3D+d&targetHost=api.example.com&targetPort=443"},
      {"https://relay.test", "http://t.test:81/p", "ws://t.test:81/p?sessionId=s&token=a%2Bb%2Fc%3D+d&targetHost=api.example.com&targetPort=443"},
      {"https://relay.test", "/ws/tunnel", "wss://relay.test/ws/tunnel?sessionId=s&token=a%2Bb%2Fc%3D+d&targetHost=api.example.com&targetPort=443"},
      {"https://relay.test/api", "tunnel", "wss://relay.test/tunnel?sessionId=s&token=a%2Bb%2Fc%3D+d&targetHost=api.example.com&targetPort=443"},
      {"https://relay.test", "", "wss://relay.test/?sessionId=s&token=a%2Bb%2Fc%3D+d&targetHost=api.example.com&targetPort=443"},
      {"https://relay.test", "/t?x=1", "wss://relay.test/t?x=1&sessionId=s&token=a%2Bb%2Fc%3D+d&targetHost=api.example.com&targetPort=443"},
      {"http://relay.test", "HTTPS://t.test/p", "wss://t.test/p?sessionId=s&token=a%2Bb%2Fc%3D+d&targetHost=api.example.com&targetPort=443"},
      {"https://relay.test", "ftp://t.test/p", "relay tunnel URL must use http, https, ws, or wss"},
      {"https://relay.test", "wss://", "empty host"},
  };
  for (const auto& c : cases) {
    const auto built = build_relay_tunnel_url(c.base, c.relay_url, "s", "a+b/c= d", target);
    EXPECT_EQ(built ? *built : built.error(), c.expected) << c.relay_url;
  }
}

TEST(ConfigProxyArguments, LaunchArgumentsAndStatus) {
  const StartedConfigProxy proxy{54321, "x", "7", {"7", {"a.b"}, {".c.d", "e.f"}, {443}}};
  const auto args = proxy_launch_args(proxy);
  ASSERT_EQ(args.size(), 2u);
  EXPECT_EQ(args[0], "--proxy-server=http://127.0.0.1:54321");
  EXPECT_EQ(args[1], "--proxy-bypass-list=localhost;127.0.0.1;::1;*.local;www.pelmo.example;*.pelmo.example");
  const auto status = proxy_status_from_rules(proxy);
  EXPECT_TRUE(status.enabled);
  EXPECT_EQ(status.allowedHosts, (std::vector<std::string>{"a.b", "*.c.d", "*e.f"}));
  EXPECT_TRUE(status.blockedHosts.empty());
  EXPECT_EQ(status.bytesProxied, 0u);
  EXPECT_EQ(status.closedReason, "active_until=x,rule_version=7");
  EXPECT_TRUE(proxy_status_from_rules({1, "", "", {"", {}, {}, {}}}).allowedHosts.empty());
}

// The reply to a CONNECT already sent, up to the length of the 200 reply: "closed" when the proxy
// closes first, "no reply" when nothing comes for 5 seconds. Reads on the descriptor itself, where
// the receive time-out holds.
std::string connect_reply(int fd) {
  timeval timeout{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  std::array<char, connect_established_reply.size()> reply{};
  std::size_t received = 0;
  while (received < reply.size()) {
    const auto n = ::recv(fd, reply.data() + received, reply.size() - received, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return "no reply";
    if (n <= 0) return "closed";
    received += static_cast<std::size_t>(n);
  }
  return std::string(reply.data(), received);
}

// Connects through a started proxy to the allowed host; the reply tells the outcome.
std::string connect_through(std::uint16_t port, tcp::socket& client) {
  boost::system::error_code ec;
  client.connect({asio::ip::address_v4::loopback(), port}, ec);
  if (ec) return "refused";
  send(client, "CONNECT api.allowed.test:443 HTTP/1.1\r\n\r\n");
  return connect_reply(client.native_handle());
}

// A local relay that tunnels the allowed host to an echo target, and proxies started against it.
struct RelayWithEchoTarget {
  testkit::LocalEchoTarget target;
  testkit::LocalRelay relay{{.exact_hosts = {std::string(allowed_host)},
                             .targets = {{std::string(allowed_host), target.port()}}}};

  std::expected<StartedConfigProxy, std::string> start(std::chrono::milliseconds lifetime,
                                                       ConfigProxySettings settings = {}) {
    settings.lifetime = lifetime;
    return start_config_proxy("user-token", relay.base_url(), settings);
  }
};

TEST(ConfigProxyLifetime, EndsAtItsDeadlineAndCutsOpenTunnels) {
  RelayWithEchoTarget peers;
  testkit::LocalRelay& relay = peers.relay;
  const auto started = peers.start(std::chrono::milliseconds(1500));
  ASSERT_TRUE(started) << started.error();
  const auto second = peers.start(std::chrono::milliseconds(1500));
  ASSERT_TRUE(second) << second.error();
  EXPECT_NE(started->port, second->port);
  EXPECT_EQ(started->expiresAt, "2026-12-16T12:00:00Z");
  EXPECT_EQ(started->ruleVersion, "7");

  asio::io_context io;
  tcp::socket client(io);
  ASSERT_EQ(connect_through(started->port, client), connect_established_reply);
  send(client, "alive");
  EXPECT_EQ(read_exactly(client, 5), "alive");

  std::this_thread::sleep_for(std::chrono::milliseconds(2000));
  // The open tunnel was cut: the client's connection is closed, and the relay saw no Close.
  EXPECT_EQ(read_until_closed(client), "");
  ASSERT_TRUE(relay.wait_for_ended_tunnels(1));
  EXPECT_FALSE(relay.tunnels().at(0).close_received);
  tcp::socket late(io);
  EXPECT_EQ(connect_through(started->port, late), "refused");
}

// The process's CPU time (all threads), user and system together.
std::chrono::microseconds process_cpu_time() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto micros = [](const timeval& t) { return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec); };
  return std::chrono::duration_cast<std::chrono::microseconds>(micros(usage.ru_utime) + micros(usage.ru_stime));
}

// Takes every descriptor the process may still open, under a soft limit lowered for the purpose;
// gives them back and restores the limit when it goes.
class DescriptorsUsedUp {
 public:
  DescriptorsUsedUp() {
    getrlimit(RLIMIT_NOFILE, &saved_);
    const int lowest_free = open("/dev/null", O_RDONLY | O_CLOEXEC);
    close(lowest_free);
    rlimit lowered = saved_;
    lowered.rlim_cur = static_cast<rlim_t>(lowest_free) + 64;  // a little room above what is open now
    setrlimit(RLIMIT_NOFILE, &lowered);
    for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held_.push_back(fd);
    error_ = errno;
  }
  ~DescriptorsUsedUp() { release(); }
  void release() {
    for (int fd : held_) close(fd);
    held_.clear();
    setrlimit(RLIMIT_NOFILE, &saved_);
  }
  const std::vector<int>& held() const { return held_; }
  int error() const { return error_; }

 private:
  rlimit saved_{};
  std::vector<int> held_;
  int error_ = 0;
};

// Another process's connections to the port, left waiting until the child is killed. The
// constructor returns once all of them are established (the child stops itself then), so they
// wait in the proxy's accept queue. It needs no descriptor of this process.
class WaitingConnections {
 public:
  WaitingConnections(std::uint16_t port, const std::vector<int>& fds_to_close) {
    child_ = fork();
    if (child_ == 0) {
      for (int fd : fds_to_close) close(fd);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      address.sin_port = htons(port);
      for (int i = 0; i < 16; ++i) {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) _exit(1);
      }
      raise(SIGSTOP);
      pause();
      _exit(0);
    }
    int status = 0;
    established_ = child_ > 0 && waitpid(child_, &status, WUNTRACED) == child_ && WIFSTOPPED(status);
  }
  ~WaitingConnections() {
    if (child_ <= 0) return;
    kill(child_, SIGKILL);
    waitpid(child_, nullptr, 0);
  }
  bool established() const { return established_; }

 private:
  pid_t child_ = -1;
  bool established_ = false;
};

// Checks `reached` every 5 ms until it holds, at most 30 s; false if it never did.
bool eventually(const std::function<bool()>& reached) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!reached()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The sockets this process holds open.
std::size_t open_sockets() {
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(entry.path(), ec).string().starts_with("socket:")) ++count;
  }
  return count;
}

// The ids of this process's threads that carry the proxy thread's name.
std::set<pid_t> proxy_threads() {
  std::set<pid_t> ids;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    if (::testkit::read_file(task.path() / "comm") == "pelmo-codex-con\n") ids.insert(std::stoi(task.path().filename()));
  }
  return ids;
}

// How often the proxy thread started since `before` went to sleep of its own accord: once for
// each wait for a connection and each pause after a failed accept, never while it spins. Its
// status file is opened at once and read again in place, so counting needs no descriptor.
class ProxyThreadSleeps {
 public:
  explicit ProxyThreadSleeps(const std::set<pid_t>& before) {
    std::vector<pid_t> started;
    std::ranges::set_difference(proxy_threads(), before, std::back_inserter(started));
    if (started.size() != 1) return;
    const auto status = "/proc/self/task/" + std::to_string(started.front()) + "/status";
    fd_ = open(status.c_str(), O_RDONLY | O_CLOEXEC);
  }
  ~ProxyThreadSleeps() {
    if (fd_ >= 0) close(fd_);
  }
  ProxyThreadSleeps(const ProxyThreadSleeps&) = delete;
  ProxyThreadSleeps& operator=(const ProxyThreadSleeps&) = delete;

  bool found() const { return fd_ >= 0; }
  long count() const {
    std::array<char, 4096> buffer{};
    const ssize_t n = pread(fd_, buffer.data(), buffer.size() - 1, 0);
    if (n <= 0) return -1;
    const std::string_view text(buffer.data(), static_cast<std::size_t>(n));
    constexpr std::string_view key = "voluntary_ctxt_switches:";
    const auto at = text.find(key);
    return at == std::string_view::npos ? -1 : std::strtol(buffer.data() + at + key.size(), nullptr, 10);
  }
  // Waits, at most 30 s, until the thread has slept `more` times beyond `from`.
  bool wait_for(long from, long more) const {
    return eventually([&] { return count() >= from + more; });
  }

 private:
  int fd_ = -1;
};

TEST(ConfigProxyAccept, FailingAcceptsPauseInsteadOfSpinning) {
  RelayWithEchoTarget peers;
  const auto before_start = proxy_threads();
  const auto started = peers.start(std::chrono::seconds(20));
  ASSERT_TRUE(started) << started.error();
  const ProxyThreadSleeps sleeps(before_start);
  ASSERT_TRUE(sleeps.found());
  asio::io_context io;
  {
    // A tunnel, ended before the descriptors are taken: the sockets that it, the relay and the
    // target used are closed first, so none comes free for an accept while connections wait.
    const auto sockets_before = open_sockets();
    tcp::socket first(io);
    ASSERT_EQ(connect_through(started->port, first), connect_established_reply);
    first.close();
    ASSERT_TRUE(eventually([&] { return open_sockets() <= sockets_before; }));
  }

  DescriptorsUsedUp used_up;
  ASSERT_EQ(used_up.error(), EMFILE);
  std::chrono::microseconds spent{};
  long slept_in_that_second = 0;
  {
    // Another process connects: its connections wait for an accept that cannot get a descriptor.
    const long before_connections = sleeps.count();
    WaitingConnections waiting(started->port, used_up.held());
    ASSERT_TRUE(waiting.established());
    // An accept has failed and the pause after it has ended.
    ASSERT_TRUE(sleeps.wait_for(before_connections, 2)) << "the proxy never retried its accept";
    const auto before = process_cpu_time();
    const long slept_before = sleeps.count();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    spent = process_cpu_time() - before;
    slept_in_that_second = sleeps.count() - slept_before;
    used_up.release();
  }
  // A loop that retries at once spends the whole second on one core (a loaded machine's share
  // of it is still far above this) and never sleeps; ten pauses a second spend almost nothing.
  EXPECT_LT(spent, std::chrono::milliseconds(50)) << spent.count() << " us of CPU time in one second";
  EXPECT_GE(slept_in_that_second, 2) << "the proxy kept trying its accept";

  tcp::socket client(io);
  EXPECT_EQ(connect_through(started->port, client), connect_established_reply) << "the proxy accepts again";
}

// Keeps the calling thread alone on its CPU and first in line there while it lives: a thread it
// starts meanwhile inherits both and runs only once this one blocks or the object goes.
class FirstInLineOnOneCpu {
 public:
  FirstInLineOnOneCpu() {
    pthread_getaffinity_np(pthread_self(), sizeof saved_cpus_, &saved_cpus_);
    pthread_getschedparam(pthread_self(), &saved_policy_, &saved_param_);
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    const sched_param first{1};
    in_place_ = pthread_setaffinity_np(pthread_self(), sizeof one, &one) == 0 &&
                pthread_setschedparam(pthread_self(), SCHED_FIFO, &first) == 0;
  }
  ~FirstInLineOnOneCpu() {
    pthread_setschedparam(pthread_self(), saved_policy_, &saved_param_);
    pthread_setaffinity_np(pthread_self(), sizeof saved_cpus_, &saved_cpus_);
  }
  bool in_place() const { return in_place_; }

 private:
  cpu_set_t saved_cpus_{};
  int saved_policy_ = SCHED_OTHER;
  sched_param saved_param_{};
  bool in_place_ = false;
};

TEST(ConfigProxyAccept, OutOfDescriptorsAtTheFirstAcceptItWaitsAndAcceptsLater) {
  RelayWithEchoTarget peers;
  std::expected<StartedConfigProxy, std::string> started = std::unexpected("not started");
  std::optional<ProxyThreadSleeps> sleeps;
  std::optional<DescriptorsUsedUp> used_up;
  {
    // The proxy's thread first runs after every descriptor is taken.
    FirstInLineOnOneCpu first;
    ASSERT_TRUE(first.in_place()) << "could not take the CPU first (tests run as root)";
    const auto before_start = proxy_threads();
    started = peers.start(std::chrono::seconds(20));
    if (started) sleeps.emplace(before_start);
    if (started) used_up.emplace();
  }
  ASSERT_TRUE(started) << started.error();
  ASSERT_TRUE(sleeps->found());
  ASSERT_EQ(used_up->error(), EMFILE);
  {
    const long before_connections = sleeps->count();
    WaitingConnections waiting(started->port, used_up->held());
    ASSERT_TRUE(waiting.established());
    // Their accept failed for want of descriptors, and the proxy paused and tried again.
    EXPECT_TRUE(sleeps->wait_for(before_connections, 2)) << "the proxy never retried its accept";
    used_up->release();
  }
  asio::io_context io;
  tcp::socket client(io);
  EXPECT_EQ(connect_through(started->port, client), connect_established_reply) << "the proxy accepts again";
}

TEST(ConfigProxyAccept, StartRaisesTheOpenFileLimitToTheHardLimit) {
  rlimit saved{};
  getrlimit(RLIMIT_NOFILE, &saved);
  rlimit lowered = saved;
  lowered.rlim_cur = std::min<rlim_t>(saved.rlim_max, 256);
  setrlimit(RLIMIT_NOFILE, &lowered);
  platform::raise_open_file_limit();
  rlimit now{};
  getrlimit(RLIMIT_NOFILE, &now);
  setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_EQ(now.rlim_cur, saved.rlim_max);
}

// What a client in a child process, running as `uid`, gets for a CONNECT to the allowed host
// through the proxy; an IPv6 socket reaches the proxy's IPv4 address in its mapped form.
std::string connect_from_child(std::uint16_t port, uid_t uid, bool ipv6_socket) {
  int result[2];
  if (pipe(result) != 0) return "no pipe";
  const pid_t child = fork();
  if (child < 0) return "no child";
  if (child == 0) {
    close(result[0]);
    const auto answer = [&](const std::string& text) {
      static_cast<void>(write(result[1], text.data(), text.size()));
      _exit(0);
    };
    if (setgid(uid) != 0 || setuid(uid) != 0) answer("could not become uid " + std::to_string(uid));
    const int fd = socket(ipv6_socket ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    v4.sin_port = htons(port);
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    inet_pton(AF_INET6, "::ffff:127.0.0.1", &v6.sin6_addr);
    v6.sin6_port = htons(port);
    const int connected = ipv6_socket ? connect(fd, reinterpret_cast<const sockaddr*>(&v6), sizeof v6)
                                      : connect(fd, reinterpret_cast<const sockaddr*>(&v4), sizeof v4);
    if (connected != 0) answer("refused");
    const std::string_view request = "CONNECT api.allowed.test:443 HTTP/1.1\r\n\r\n";
    static_cast<void>(::send(fd, request.data(), request.size(), MSG_NOSIGNAL));
    answer(connect_reply(fd));
  }
  close(result[1]);
  std::string text;
  std::array<char, 256> buffer{};
  for (ssize_t n; (n = read(result[0], buffer.data(), buffer.size())) > 0;) text.append(buffer.data(), n);
  close(result[0]);
  waitpid(child, nullptr, 0);
  return text;
}

// The runtime log's entries without their time stamps, once `line` is among them (at most 10 s).
std::vector<std::string> log_entries_once_written(std::string_view line) {
  std::vector<std::string> entries;
  for (int tries = 0; tries < 200; ++tries) {
    entries.clear();
    std::istringstream log(::testkit::read_file(core::runtime_log_dir() / "assistant.log"));
    for (std::string entry; std::getline(log, entry);) entries.push_back(entry.substr(entry.find("] ") + 2));
    if (std::find(entries.begin(), entries.end(), line) != entries.end()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return entries;
}

TEST(ConfigProxyPeers, ServesOnlyTheUserWhoStartedIt) {
  ::testkit::TempDir local_app_data;
  ::testkit::ScopedEnv log_home("LOCALAPPDATA", local_app_data.path().string());
  RelayWithEchoTarget peers;
  const auto started = peers.start(std::chrono::milliseconds(4000));
  ASSERT_TRUE(started) << started.error();
  const std::string established(connect_established_reply);
  const uid_t other_user = 65534;  // "nobody": no process of the test runs as it
  ASSERT_NE(geteuid(), other_user);
  struct Case {
    const char* what;
    uid_t uid;
    bool ipv6_socket;
    std::string reply;
  };
  const Case cases[] = {
      {"another user", other_user, false, "closed"},
      {"another user on an IPv6 socket", other_user, true, "closed"},
      {"the same user in another process", geteuid(), false, established},
      {"the same user on an IPv6 socket", geteuid(), true, established},
  };
  for (const auto& c : cases) EXPECT_EQ(connect_from_child(started->port, c.uid, c.ipv6_socket), c.reply) << c.what;
  asio::io_context io;
  tcp::socket own(io);
  EXPECT_EQ(connect_through(started->port, own), established) << "the program's own process";
  // The refused connections never reached the relay.
  EXPECT_EQ(peers.relay.tunnels().size(), 3u);

  // Once the proxy has ended, one line counts its refusals.
  const std::string line =
      "codex_config_proxy: port=" + std::to_string(started->port) + " ended; refused 2 connections from other users";
  EXPECT_EQ(log_entries_once_written(line), std::vector<std::string>{line});
}

TEST(ConfigProxyPeers, ALookUpThatFailsClosesTheConnectionAndCountsIt) {
  ::testkit::TempDir local_app_data;
  ::testkit::ScopedEnv log_home("LOCALAPPDATA", local_app_data.path().string());
  RelayWithEchoTarget peers;
  using KernelAnswer = std::expected<std::string, int>;
  const auto no_netlink = [](std::string_view) -> KernelAnswer { return std::unexpected(EPROTONOSUPPORT); };
  const auto garbled = [](std::string_view) -> KernelAnswer { return std::string("not a netlink message"); };
  const std::vector<std::string> system_tables = platform::PeerLookupSources{}.tables;
  const std::string established(connect_established_reply);
  struct Case {
    const char* what;
    platform::PeerLookupSources sources;
    std::string reply;
  };
  const Case cases[] = {
      {"the look-up and the tables unusable", {no_netlink, {"/nonexistent/tcp"}}, "closed"},
      {"an answer that cannot be read", {garbled, system_tables}, "closed"},
      {"the look-up unusable: the tables tell", {no_netlink, system_tables}, established},
  };
  std::vector<std::uint16_t> ports;
  for (const auto& c : cases) {
    ConfigProxySettings settings;
    settings.peer_is_same_user = [sources = c.sources](platform::SocketHandle connection) {
      return platform::peer_is_same_user_from(sources, connection);
    };
    const auto started = peers.start(std::chrono::milliseconds(3000), std::move(settings));
    ASSERT_TRUE(started) << started.error();
    ports.push_back(started->port);
  }
  asio::io_context io;
  for (std::size_t i = 0; i < ports.size(); ++i) {
    tcp::socket client(io);
    EXPECT_EQ(connect_through(ports[i], client), cases[i].reply) << cases[i].what;
  }
  // Only the connection let in reached the relay.
  EXPECT_EQ(peers.relay.tunnels().size(), 1u);
  for (std::size_t i = 0; i < ports.size(); ++i) {
    if (cases[i].reply == established) continue;
    const std::string line =
        "codex_config_proxy: port=" + std::to_string(ports[i]) + " ended; refused 1 connection from another user";
    const auto entries = log_entries_once_written(line);
    EXPECT_EQ(std::count(entries.begin(), entries.end(), line), 1) << cases[i].what;
  }
}

TEST(ConfigProxyStart, FailedSessionBindsNothing) {
  testkit::LocalRelay relay({.session_status = 401});
  const auto started = start_config_proxy("user-token", relay.base_url());
  ASSERT_FALSE(started);
  EXPECT_FALSE(started.error().empty());
  ASSERT_EQ(relay.session_requests().size(), 1u);
  EXPECT_EQ(relay.session_requests()[0].target, "/assistant/codex-config-proxy/sessions");
}

}  // namespace
}  // namespace pelmo::proxy
