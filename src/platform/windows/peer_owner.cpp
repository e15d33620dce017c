// The peer's owner on Windows: the system's TCP tables name the process that holds each end of a
// connection, and that process's token names the user it runs as.
#include "platform/peer_owner.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <memory>
#include <optional>
#include <type_traits>
#include <vector>

#include "support/os_error.hpp"

namespace pelmo::platform {
namespace {

using OwnedHandle = std::unique_ptr<std::remove_pointer_t<HANDLE>, decltype(&CloseHandle)>;

// Address bytes in network order, as the sockets and the tables hold them.
template <std::size_t size, typename Bytes>
std::array<std::uint8_t, size> address_bytes(const Bytes& address) {
  return std::bit_cast<std::array<std::uint8_t, size>>(address);
}

// The tables keep a port in network order in the low 16 bits of a DWORD.
unsigned short table_port(DWORD port) { return ntohs(static_cast<u_short>(port)); }

template <typename Query>
std::expected<TcpEndpoint, std::string> socket_endpoint(SOCKET socket, Query query) {
  sockaddr_storage address{};
  int length = sizeof address;
  if (query(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return std::unexpected(windows_error_text(static_cast<unsigned long>(WSAGetLastError())));
  }
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    return TcpEndpoint::ipv4(address_bytes<4>(v4.sin_addr), ntohs(v4.sin_port));
  }
  if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    return TcpEndpoint{address_bytes<16>(v6.sin6_addr), ntohs(v6.sin6_port)};
  }
  return std::unexpected("the connection is not a TCP connection over IP");
}

// One of the system's TCP tables with the owning process of every row.
std::expected<std::vector<unsigned char>, std::string> tcp_table(ULONG family) {
  std::vector<unsigned char> table;
  ULONG size = 0;
  // The table may grow between asking for its size and reading it, and on a busy machine it does
  // so between almost any two calls: read it into room for half as many rows again as it needed,
  // and ask again a few times.
  for (int attempt = 0; attempt < 8; ++attempt) {
    const DWORD status =
        GetExtendedTcpTable(table.empty() ? nullptr : table.data(), &size, FALSE, family, TCP_TABLE_OWNER_PID_ALL, 0);
    if (status == NO_ERROR) return table;
    if (status != ERROR_INSUFFICIENT_BUFFER) return std::unexpected(windows_error_text(status));
    table.resize(size + size / 2);
    size = static_cast<ULONG>(table.size());
  }
  return std::unexpected("the system's TCP table kept growing while it was read");
}

// The process holding the socket whose local end is `local` and remote end `remote`. Rows that
// name process 0 (time-wait connections) are held by no process.
template <typename Table, typename Endpoints>
std::optional<DWORD> owner_in(const std::vector<unsigned char>& bytes, const TcpEndpoint& local,
                              const TcpEndpoint& remote, Endpoints endpoints_of) {
  if (bytes.size() < sizeof(Table)) return std::nullopt;
  const auto* table = reinterpret_cast<const Table*>(bytes.data());
  const std::size_t rows_held = (bytes.size() - offsetof(Table, table)) / sizeof(table->table[0]);
  for (std::size_t i = 0; i < std::min<std::size_t>(table->dwNumEntries, rows_held); ++i) {
    const auto& row = table->table[i];
    if (row.dwOwningPid != 0 && endpoints_of(row) == std::pair(local, remote)) return row.dwOwningPid;
  }
  return std::nullopt;
}

std::expected<DWORD, std::string> owning_process(const TcpEndpoint& local, const TcpEndpoint& remote) {
  const auto v4 = tcp_table(AF_INET);
  if (!v4) return std::unexpected(v4.error());
  if (const auto pid = owner_in<MIB_TCPTABLE_OWNER_PID>(*v4, local, remote, [](const MIB_TCPROW_OWNER_PID& row) {
        return std::pair(TcpEndpoint::ipv4(address_bytes<4>(row.dwLocalAddr), table_port(row.dwLocalPort)),
                         TcpEndpoint::ipv4(address_bytes<4>(row.dwRemoteAddr), table_port(row.dwRemotePort)));
      })) {
    return *pid;
  }
  const auto v6 = tcp_table(AF_INET6);
  if (!v6) return std::unexpected(v6.error());
  if (const auto pid = owner_in<MIB_TCP6TABLE_OWNER_PID>(*v6, local, remote, [](const MIB_TCP6ROW_OWNER_PID& row) {
        return std::pair(TcpEndpoint{address_bytes<16>(row.ucLocalAddr), table_port(row.dwLocalPort)},
                         TcpEndpoint{address_bytes<16>(row.ucRemoteAddr), table_port(row.dwRemotePort)});
      })) {
    return *pid;
  }
  return std::unexpected("no socket in the system's TCP tables holds the connection's other end");
}

// The TOKEN_USER of a process's token, its SID following it in the same buffer.
std::expected<std::vector<unsigned char>, std::string> token_user(HANDLE process) {
  HANDLE opened = nullptr;
  if (!OpenProcessToken(process, TOKEN_QUERY, &opened)) return std::unexpected(last_windows_error_text());
  const OwnedHandle token(opened, &CloseHandle);
  DWORD size = 0;
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> user(size);
  if (size == 0 || !GetTokenInformation(token.get(), TokenUser, user.data(), size, &size)) {
    return std::unexpected(last_windows_error_text());
  }
  return user;
}

PSID sid_of(const std::vector<unsigned char>& user) {
  return reinterpret_cast<const TOKEN_USER*>(user.data())->User.Sid;
}

}  // namespace

std::expected<bool, std::string> peer_is_same_user(SocketHandle connection) {
  const auto socket = static_cast<SOCKET>(connection);
  const auto ours = socket_endpoint(socket, ::getsockname);
  if (!ours) return std::unexpected(ours.error());
  const auto peer = socket_endpoint(socket, ::getpeername);
  if (!peer) return std::unexpected(peer.error());
  const auto pid = owning_process(*peer, *ours);
  if (!pid) return std::unexpected(pid.error());

  const OwnedHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, *pid), &CloseHandle);
  if (!process) return std::unexpected(last_windows_error_text());
  const auto peer_user = token_user(process.get());
  if (!peer_user) return std::unexpected(peer_user.error());
  const auto own_user = token_user(GetCurrentProcess());
  if (!own_user) return std::unexpected(own_user.error());
  return EqualSid(sid_of(*peer_user), sid_of(*own_user)) != FALSE;
}

}  // namespace pelmo::platform
