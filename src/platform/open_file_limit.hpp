// The number of files and sockets the process may hold open at once.
#pragma once

namespace pelmo::platform {

// Raises the soft limit of open files to the hard limit, so that connections that pile up on the
// proxy cannot take the descriptors the rest of the program needs. Called once at start;
// a limit that cannot be raised is left as it is.
void raise_open_file_limit();

}  // namespace pelmo::platform
