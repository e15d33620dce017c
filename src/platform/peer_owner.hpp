// Whose process holds the other end of an accepted loopback TCP connection: the user this
// program runs as, or another. The system's table of TCP connections names the owner of every
// socket; the peer's socket is the row whose local end is the connection's remote end.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

namespace pelmo::platform {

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
