// pelmo-invoke <command> [<json arguments>]: runs one page call through the dispatcher as the
// page would and prints its answer (see invoke.hpp).
#include <iostream>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>
#include <fcntl.h>
#include <io.h>

#include "support/text.hpp"
#endif

#include "tools/invoke.hpp"
#include "lib.hpp"

namespace {

// The tool's arguments as UTF-8. Windows hands them over in UTF-16 (the narrow argv would be in
// the ANSI code page); the answers go out as UTF-8 bytes with bare line feeds, as on Linux.
std::vector<std::string> tool_arguments(int argc, char** argv) {
#ifdef _WIN32
  (void)argc;
  (void)argv;
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::string> args;
  for (int i = 1; i < count; ++i) args.push_back(pelmo::text::from_utf16_lossy(reinterpret_cast<const char16_t*>(wide[i])));
  LocalFree(wide);
  return args;
#else
  return std::vector<std::string>(argv + 1, argv + argc);
#endif
}

}  // namespace

int main(int argc, char** argv) {
  return pelmo::tools::invoke(tool_arguments(argc, argv), &pelmo::dispatch_command, std::cout, std::cerr);
}
