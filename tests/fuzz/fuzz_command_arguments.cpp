// Arbitrary page arguments through every command's argument reading: no crash, and an accepted
// call or one invalid-args text naming the command.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ipc/arguments.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto args = nlohmann::json::parse(text, nullptr, false);
  if (args.is_discarded()) return 0;
  const nlohmann::json wrapped = nlohmann::json{{"input", args}, {"account", args}};
  for (const auto& spec : pelmo::ipc::command_specs()) {
    for (const auto* value : {&args, &wrapped}) {
      auto read = pelmo::ipc::read_arguments(spec, pelmo::ipc::PageCall::Arguments(*value));
      if (!read && read.error().find("` for command `" + std::string(spec.name) + "`: ") == std::string::npos) std::abort();
    }
  }
  return 0;
}
