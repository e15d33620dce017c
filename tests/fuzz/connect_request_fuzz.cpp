// Feeds arbitrary request heads to the CONNECT parser and checks what it promises of a target.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "commands/codex_config_proxy/connect_front.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view head(reinterpret_cast<const char*>(data), size);
  const auto target = pelmo::proxy::parse_connect_request(head);
  if (target) {
    // A parsed target is always port 443 with a non-empty host that is not "localhost", and a
    // rule listing the host exactly allows it.
    if (target->port != 443 || target->host.empty() || target->host == "localhost") std::abort();
    if (!pelmo::proxy::relay_rules_allow({"1", {target->host}, {}, {443}}, *target)) std::abort();
  }
  return 0;
}
