// The relay tunnel against an independent WebSocket server: Debian's websockify, forwarding every
// WebSocket it accepts to a fixed local echo target. It ignores the tunnel's query, so a started
// proxy whose session points relayUrl at it reaches the echo target through a real CONNECT.
#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <random>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "commands/codex_config_proxy/config_proxy.hpp"
#include "testkit/background_process.hpp"
#include "testkit/local_relay.hpp"
#include "testkit/ports.hpp"

namespace pelmo::proxy {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

constexpr std::string_view allowed_host = "api.allowed.test";

std::string random_bytes(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (auto& byte : bytes) byte = static_cast<char>(random() & 0xFF);
  return bytes;
}

// Reads exactly `size` bytes, or what arrived before an error or the socket's receive time-out.
std::string read_up_to(tcp::socket& socket, std::size_t size) {
  std::string bytes(size, '\0');
  boost::system::error_code ec;
  const std::size_t n = asio::read(socket, asio::buffer(bytes), ec);
  bytes.resize(n);
  return bytes;
}

TEST(RelayTunnelInterop, CarriesBytesThroughWebsockify) {
  testkit::LocalEchoTarget target;
  const std::uint16_t websockify_port = testkit::closed_local_port();
  // websockify forks per connection: the whole process group ends with the test.
  testkit::BackgroundProcess websockify({"websockify", "127.0.0.1:" + std::to_string(websockify_port),
                                         "127.0.0.1:" + std::to_string(target.port())});
  ASSERT_TRUE(websockify.started()) << "websockify could not be started";
  ASSERT_TRUE(testkit::wait_for_local_listener(websockify_port, std::chrono::seconds(10)))
      << "websockify did not listen";

  // The relay only answers the session; its relayUrl sends every tunnel to websockify.
  testkit::LocalRelay relay({.relay_url = "ws://127.0.0.1:" + std::to_string(websockify_port) + "/tunnel",
                             .exact_hosts = {std::string(allowed_host)}});
  ConfigProxySettings settings;
  settings.lifetime = std::chrono::seconds(30);
  const auto started = start_config_proxy("user-token", relay.base_url(), settings);
  ASSERT_TRUE(started) << started.error();

  asio::io_context io;
  tcp::socket client(io);
  client.connect({asio::ip::address_v4::loopback(), started->port});
  timeval timeout{10, 0};
  setsockopt(client.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  asio::write(client, asio::buffer(std::string_view("CONNECT api.allowed.test:443 HTTP/1.1\r\n\r\n")));
  ASSERT_EQ(read_up_to(client, connect_established_reply.size()), connect_established_reply);

  // Small exchanges first, then a 100 KB burst; every byte value appears.
  const std::vector<std::string> sends = {"hello", std::string("\0\x01\xFF\r\n", 5), random_bytes(16384, 1),
                                          random_bytes(100 * 1000, 2)};
  for (const auto& bytes : sends) {
    asio::write(client, asio::buffer(bytes));
    const std::string echoed = read_up_to(client, bytes.size());
    EXPECT_EQ(echoed.size(), bytes.size());
    EXPECT_TRUE(echoed == bytes) << "echo of " << bytes.size() << " bytes differs";
  }
  // No relay-side tunnel was opened: the bytes went through websockify only.
  EXPECT_TRUE(relay.tunnels().empty());
}

}  // namespace
}  // namespace pelmo::proxy
