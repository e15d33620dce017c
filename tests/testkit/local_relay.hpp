// An in-process relay for tests, on 127.0.0.1: answers the session request over HTTP and serves
// tunnels over WebSocket (ws, or wss with a certificate of a test authority), pumping each
// tunnel's bytes to a local target that the test names by host.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace pelmo::testkit {

// A throw-away certificate authority and a server certificate it signed, all PEM.
struct TestCertificates {
  std::string authority_pem;
  std::string server_certificate_pem;
  std::string server_key_pem;
};
// Makes a fresh authority and a server certificate for the given DNS names / IP addresses.
TestCertificates make_test_certificates(const std::vector<std::string>& dns_names,
                                        const std::vector<std::string>& ip_addresses);

// How the relay takes part in the end of a tunnel.
enum class RelayClosing {
  handshake,         // pumps to the target; the library answers a Close at once and ends the connection
  never_answers,     // reads the connection's raw frames until the proxy ends it; answers no Close
  closes_and_stays,  // sends a Close, then reads raw frames until the proxy ends the connection
};

struct LocalRelayOptions {
  // Answer of the session request; an empty body means the default session answer below.
  int session_status = 200;
  std::string session_body;
  std::string relay_url = "/tunnel";  // relayUrl of the default session answer
  std::vector<std::string> exact_hosts;
  std::vector<std::string> suffix_hosts;
  std::vector<std::uint16_t> allowed_ports = {443};
  // Tunnel targets: targetHost → a port on 127.0.0.1.
  std::map<std::string, std::uint16_t> targets;
  // Behaviour of every tunnel: messages sent to the proxy before pumping.
  std::optional<std::string> first_text_message;
  bool ping_first = false;
  bool close_after_first_message = false;  // the relay sends a Close after the first message it gets
  RelayClosing closing = RelayClosing::handshake;
  // wss instead of ws (the session request is then HTTPS as well).
  std::optional<TestCertificates> tls;
};

struct TunnelRecord {
  std::map<std::string, std::string> query;  // decoded query pairs of the upgrade request
  std::vector<std::string> headers;          // header names of the upgrade request, lower case
  std::vector<std::size_t> message_sizes;    // Binary messages received from the proxy
  bool close_received = false;               // the proxy sent a WebSocket Close
  bool ended = false;                        // the tunnel's connection has ended
};

struct SessionRequestRecord {
  std::string method, target, body;
  std::vector<std::pair<std::string, std::string>> headers;
};

class LocalRelay {
 public:
  explicit LocalRelay(LocalRelayOptions options);
  ~LocalRelay();
  LocalRelay(const LocalRelay&) = delete;
  LocalRelay& operator=(const LocalRelay&) = delete;

  std::uint16_t port() const;
  std::string base_url() const;  // http(s)://127.0.0.1:<port>

  std::vector<TunnelRecord> tunnels() const;
  std::vector<SessionRequestRecord> session_requests() const;
  // Waits (bounded) until `count` tunnels have ended; false on time-out.
  bool wait_for_ended_tunnels(std::size_t count, int timeout_ms = 5000) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// A TCP echo server (optionally TLS) on 127.0.0.1, the target a tunnel reaches.
class LocalEchoTarget {
 public:
  explicit LocalEchoTarget(std::optional<TestCertificates> tls = std::nullopt);
  ~LocalEchoTarget();
  std::uint16_t port() const;
  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace pelmo::testkit
