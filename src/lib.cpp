#include "lib.hpp"

#include <cstdio>
#include <cstdlib>

namespace pelmo {

// The shell is not assembled yet: the program cannot open its window.
void run() {
  std::fputs("error while running Pelmo assistant: the window shell is not built yet\n", stderr);
  std::exit(101);
}

bool dispatch_command(ipc::PageCall&, ipc::EventSink&) { return false; }

}  // namespace pelmo
