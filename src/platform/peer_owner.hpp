// Whose process holds the other end of an accepted loopback TCP connection: the user this
// program runs as, or another. The system names the owner of every TCP socket; the peer's socket
// is the one whose local end is the connection's remote end (Linux asks the kernel for that one
// socket, Windows looks it up in its table of TCP connections).
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <expected>
#include <string>

namespace pelmo::platform {

// An address and port of a TCP socket as the system names it. IPv4 addresses are held in
// their IPv4-mapped IPv6 form (::ffff:a.b.c.d), so that the IPv4 and the IPv6 row of a
// dual-stack socket compare alike.
struct TcpEndpoint {
  std::array<std::uint8_t, 16> address{};
  std::uint16_t port = 0;

  static TcpEndpoint ipv4(const std::array<std::uint8_t, 4>& address, std::uint16_t port) {
    TcpEndpoint endpoint;
    endpoint.address[10] = 0xff;
    endpoint.address[11] = 0xff;
    std::memcpy(endpoint.address.data() + 12, address.data(), 4);
    endpoint.port = port;
    return endpoint;
  }
  bool operator==(const TcpEndpoint&) const = default;
};

#ifdef _WIN32
using SocketHandle = std::uintptr_t;  // a SOCKET
#else
using SocketHandle = int;
#endif

// true when the peer's process runs as this program's user (Linux: the socket's owner uid is the
// program's effective uid; Windows: the owning process's token names the program's user SID),
// false when it runs as another. The error says why the owner could not be told; a caller that
// guards something with this treats it as another user.
std::expected<bool, std::string> peer_is_same_user(SocketHandle connection);

}  // namespace pelmo::platform
