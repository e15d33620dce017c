// Reading the kernel's TCP socket tables, /proc/net/tcp and /proc/net/tcp6.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/peer_owner.hpp"

namespace pelmo::platform {

// The owner uid of the socket in a table's text (either file's format) whose local end is `local`
// and whose remote end is `remote`; nothing when no row has both. Rows without an inode (time-wait
// entries, pending requests, sockets their process has closed) belong to no process and are
// passed over, as are lines that are not rows.
std::optional<std::uint32_t> tcp_socket_owner(std::string_view table, const TcpEndpoint& local,
                                              const TcpEndpoint& remote);

}  // namespace pelmo::platform
