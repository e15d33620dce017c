// The peer's owner from the kernel: the record of the peer's own socket carries the uid that opened
// it. The kernel is asked for that one socket; where it offers no such look-up, its TCP tables are
// read instead, whole.
#include "platform/peer_owner.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <optional>

#include "platform/files.hpp"
#include "platform/linux/peer_lookup.hpp"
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

// The uid of a socket's owner, or nothing when no process holds such a socket; the error says why
// the owner cannot be told.
using OwnerLookup = std::expected<std::optional<std::uint32_t>, std::string>;

SockDiagAnswer ask_kernel(const PeerLookupSources& sources, const TcpEndpoint& local, const TcpEndpoint& remote,
                          std::uint32_t sequence) {
  const auto answer = sources.ask_kernel(sock_diag_request(local, remote, sequence));
  if (!answer) return SockDiagRefused{answer.error()};
  return read_sock_diag_answer(*answer, sequence, local, remote);
}

// The owner of the peer's socket as the kernel tells it; nothing when the kernel offers no look-up
// of one socket here.
std::optional<OwnerLookup> owner_from_kernel(const PeerLookupSources& sources, const TcpEndpoint& peer,
                                             const TcpEndpoint& ours) {
  const SockDiagAnswer answer = ask_kernel(sources, peer, ours, 1);
  if (const auto* owned = std::get_if<SocketOwnedBy>(&answer)) return OwnerLookup{owned->uid};
  if (std::holds_alternative<SocketOfNoProcess>(answer)) return OwnerLookup{std::nullopt};
  if (const auto* unreadable = std::get_if<SockDiagUnreadable>(&answer)) {
    return OwnerLookup{std::unexpected("the kernel's answer about the peer's socket: " + unreadable->why)};
  }
  if (std::get<SockDiagRefused>(answer).error != ENOENT) return std::nullopt;
  // Either the peer's socket is gone or the kernel has no TCP look-up: the connection's own end,
  // which exists, tells which.
  const SockDiagAnswer own = ask_kernel(sources, ours, peer, 2);
  if (std::holds_alternative<SockDiagRefused>(own)) return std::nullopt;
  if (const auto* unreadable = std::get_if<SockDiagUnreadable>(&own)) {
    return OwnerLookup{std::unexpected("the kernel's answer about the connection's own socket: " + unreadable->why)};
  }
  return OwnerLookup{std::nullopt};
}

// The peer's socket is the row whose local end is the connection's remote end. An IPv4 peer may
// hold an IPv6 socket connected to the mapped address: its row is in tcp6.
OwnerLookup owner_from_tables(const PeerLookupSources& sources, const TcpEndpoint& peer, const TcpEndpoint& ours) {
  for (const auto& table : sources.tables) {
    const auto text = read_file_bytes(table);
    if (!text) return std::unexpected(table + ": " + text.error());
    if (const auto owner = tcp_socket_owner(*text, peer, ours)) return owner;
  }
  return std::nullopt;
}

}  // namespace

std::expected<bool, std::string> peer_is_same_user_from(const PeerLookupSources& sources, SocketHandle connection) {
  const auto ours = socket_endpoint(connection, ::getsockname);
  if (!ours) return std::unexpected(ours.error());
  const auto peer = socket_endpoint(connection, ::getpeername);
  if (!peer) return std::unexpected(peer.error());
  auto owner = owner_from_kernel(sources, *peer, *ours);
  if (!owner) owner = owner_from_tables(sources, *peer, *ours);
  if (!*owner) return std::unexpected(owner->error());
  const std::optional<std::uint32_t> uid = **owner;
  if (!uid) return std::unexpected("no process holds a socket at the connection's other end");
  return *uid == ::geteuid();
}

std::expected<bool, std::string> peer_is_same_user(SocketHandle connection) {
  static const PeerLookupSources system_sources;
  return peer_is_same_user_from(system_sources, connection);
}

}  // namespace pelmo::platform
