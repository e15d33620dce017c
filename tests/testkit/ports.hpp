// Local ports for tests.
#pragma once

#include <cstdint>

namespace pelmo::testkit {

// A port on 127.0.0.1 that nothing listens on: bound once by the system's choice, then released.
std::uint16_t closed_local_port();

}  // namespace pelmo::testkit
