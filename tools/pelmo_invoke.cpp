// pelmo-invoke <command> [<json arguments>]: runs one page call through the dispatcher as the
// page would and prints its answer (see invoke.hpp).
#include <iostream>
#include <string>
#include <vector>

#include "tools/invoke.hpp"
#include "lib.hpp"
#include "platform/open_file_limit.hpp"

int main(int argc, char** argv) {
  pelmo::platform::raise_open_file_limit();
  const std::vector<std::string> args(argv + 1, argv + argc);
  return pelmo::tools::invoke(args, &pelmo::dispatch_command, std::cout, std::cerr);
}
