#include "support/os_error.hpp"

namespace pelmo {

std::string os_error_text(const std::error_code& error) {
  return error.message() + " (os error " + std::to_string(error.value()) + ")";
}

std::string os_error_text_from_errno(int error_number) {
  return os_error_text(std::error_code(error_number, std::system_category()));
}

}  // namespace pelmo
