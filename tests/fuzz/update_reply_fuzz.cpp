// The update manifest and the signature texts come from the network: no input may crash their readers.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "shell/updater/minisign.hpp"
#include "shell/updater/update_manifest.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  using namespace pelmo::shell::updater;
  constexpr std::array<std::string_view, 2> keys = {"windows-x86_64-nsis", "windows-x86_64"};
  if (auto reply = read_update_reply(200, input, "1.1.8", keys); reply && *reply) {
    (void)update_object(**reply, 1);
  }
  (void)is_rfc3339_date_time(input);
  if (auto version = parse_semantic_version(input)) {
    (void)compare_versions(*version, *parse_semantic_version("1.1.8-rc.1+b.2"));
  }
  // The input as a signature (file or base64) and as a key, against a fixed key and package.
  constexpr std::string_view key = "RWQ0sXGG3tRfYdBTCDS++5mptF6sCg3W8qCrGODKuODHdIk+gz5zrWwk";
  (void)verify_minisign(key, input, "package");
  (void)verify_minisign(input, input, input);
  (void)verify_minisign_digest(key, input, Blake2b512Digest{});
  return 0;
}
