// Reading the kernel's TCP socket tables, /proc/net/tcp and /proc/net/tcp6.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace pelmo::platform {

// An address and port of a TCP socket. IPv4 addresses are held in their IPv4-mapped IPv6 form
// (::ffff:a.b.c.d), so that a row of /proc/net/tcp and one of /proc/net/tcp6 for a dual-stack
// socket compare alike.
struct TcpEndpoint {
  std::array<std::uint8_t, 16> address{};
  std::uint16_t port = 0;

  static TcpEndpoint ipv4(const std::array<std::uint8_t, 4>& address, std::uint16_t port);
  bool operator==(const TcpEndpoint&) const = default;
};

// The owner uid of the socket in a table's text (either file's format) whose local end is `local`
// and whose remote end is `remote`; nothing when no row has both. Rows without an inode (time-wait
// entries, pending requests, sockets their process has closed) belong to no process and are
// passed over, as are lines that are not rows.
std::optional<std::uint32_t> tcp_socket_owner(std::string_view table, const TcpEndpoint& local,
                                              const TcpEndpoint& remote);

}  // namespace pelmo::platform
