// The Linux look-up of a peer's owner, with the sources it asks: the kernel's look-up of one
// socket, and the TCP tables it falls back to where the kernel offers no such look-up.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/linux/sock_diag.hpp"
#include "platform/peer_owner.hpp"

namespace pelmo::platform {

// The program asks the system's own sources; tests put unusable or scripted ones in their place.
struct PeerLookupSources {
  std::function<std::expected<std::string, int>(std::string_view request)> ask_kernel = sock_diag_exchange;
  std::vector<std::string> tables = {"/proc/net/tcp", "/proc/net/tcp6"};
};

// peer_is_same_user with these sources.
std::expected<bool, std::string> peer_is_same_user_from(const PeerLookupSources& sources, SocketHandle connection);

}  // namespace pelmo::platform
