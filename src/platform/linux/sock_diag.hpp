// Asking the kernel's socket-diagnostics interface (netlink, NETLINK_SOCK_DIAG) about one TCP
// socket. An exact look-up names the socket by its four address parts and the kernel finds it in
// its connection hash: the cost does not grow with the number of sockets on the machine, as a
// dump does (a filtered dump still walks them all).
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "platform/peer_owner.hpp"

namespace pelmo::platform {

// The request of an exact look-up of the TCP socket whose local end is `local` and whose remote end
// is `remote`. Endpoints that are both IPv4-mapped are asked for as IPv4: the kernel then also
// finds an IPv6 socket connected to the mapped address.
std::string sock_diag_request(const TcpEndpoint& local, const TcpEndpoint& remote, std::uint32_t sequence);

// What the kernel answered to such a request.
struct SocketOwnedBy {
  std::uint32_t uid;
  bool operator==(const SocketOwnedBy&) const = default;
};
// A socket that no process holds: a time-wait entry, or one its process has closed (no inode).
struct SocketOfNoProcess {
  bool operator==(const SocketOfNoProcess&) const = default;
};
// The kernel's error for the request. ENOENT means that it holds no such socket, but a kernel
// without the TCP part of the interface (a module that cannot be loaded) answers the same.
struct SockDiagRefused {
  int error;
  bool operator==(const SockDiagRefused&) const = default;
};
struct SockDiagUnreadable {
  std::string why;
  bool operator==(const SockDiagUnreadable&) const = default;
};
using SockDiagAnswer = std::variant<SocketOwnedBy, SocketOfNoProcess, SockDiagRefused, SockDiagUnreadable>;

// Reads the answer to the request made with these endpoints and this sequence number. An answer
// that is cut short, belongs to another request or names another socket is unreadable.
SockDiagAnswer read_sock_diag_answer(std::string_view answer, std::uint32_t sequence, const TcpEndpoint& local,
                                     const TcpEndpoint& remote);

// Sends one request on a netlink socket of its own and returns the bytes of the kernel's answer,
// or the errno of the socket, the send or the receive (EPROTONOSUPPORT: no such interface).
std::expected<std::string, int> sock_diag_exchange(std::string_view request);

}  // namespace pelmo::platform
