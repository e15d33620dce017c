#include "platform/open_file_limit.hpp"

namespace pelmo::platform {

// Windows sets no per-process limit on handles and sockets that a process could raise.
void raise_open_file_limit() {}

}  // namespace pelmo::platform
