// The relay session reader on arbitrary bytes. Beyond memory safety it checks that an accepted
// answer, written back as JSON objects, reads back to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "commands/codex_config_proxy/relay_session.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto read = pelmo::proxy::read_relay_session_response(bytes);
  if (!read) return 0;
  const nlohmann::json written = {
      {"sessionId", read->sessionId},
      {"token", read->token},
      {"expiresAt", read->expiresAt},
      {"relayUrl", read->relayUrl},
      {"rules",
       {{"version", read->rules.version},
        {"exactHosts", read->rules.exactHosts},
        {"suffixHosts", read->rules.suffixHosts},
        {"allowedPorts", read->rules.allowedPorts}}},
  };
  const auto again = pelmo::proxy::read_relay_session_response(written.dump());
  if (!again || again->sessionId != read->sessionId || again->token != read->token ||
      again->expiresAt != read->expiresAt || again->relayUrl != read->relayUrl ||
      again->rules.version != read->rules.version || again->rules.exactHosts != read->rules.exactHosts ||
      again->rules.suffixHosts != read->rules.suffixHosts || again->rules.allowedPorts != read->rules.allowedPorts) {
    std::abort();
  }
  return 0;
}
