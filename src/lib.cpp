#include "lib.hpp"

namespace pelmo {

bool dispatch_command(ipc::PageCall&, ipc::EventSink&) { return false; }

}  // namespace pelmo
