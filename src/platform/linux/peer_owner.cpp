// The peer's owner from the kernel's TCP tables: the row of the peer's own socket carries the uid
// that opened it.
#include "platform/peer_owner.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <bit>
#include <cerrno>

#include "platform/files.hpp"
#include "platform/linux/proc_net_tcp.hpp"
#include "support/os_error.hpp"

namespace pelmo::platform {
namespace {

std::expected<TcpEndpoint, std::string> endpoint_of(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    return TcpEndpoint::ipv4(std::bit_cast<std::array<std::uint8_t, 4>>(v4.sin_addr), ntohs(v4.sin_port));
  }
  if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    return TcpEndpoint{std::bit_cast<std::array<std::uint8_t, 16>>(v6.sin6_addr), ntohs(v6.sin6_port)};
  }
  return std::unexpected("the connection is not a TCP connection over IP");
}

template <typename Query>
std::expected<TcpEndpoint, std::string> socket_endpoint(int fd, Query query) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (query(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return std::unexpected(os_error_text_from_errno(errno));
  }
  return endpoint_of(address);
}

}  // namespace

std::expected<bool, std::string> peer_is_same_user(SocketHandle connection) {
  const auto ours = socket_endpoint(connection, ::getsockname);
  if (!ours) return std::unexpected(ours.error());
  const auto peer = socket_endpoint(connection, ::getpeername);
  if (!peer) return std::unexpected(peer.error());
  // The peer's socket has the peer's end as its local end. An IPv4 peer may hold an IPv6 socket
  // connected to the mapped address: its row is in tcp6.
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    const auto text = read_file_bytes(table);
    if (!text) return std::unexpected(std::string(table) + ": " + text.error());
    if (const auto owner = tcp_socket_owner(*text, *peer, *ours)) return *owner == ::geteuid();
  }
  return std::unexpected("no socket in the system's TCP tables holds the connection's other end");
}

}  // namespace pelmo::platform
