#include "core/runtime_log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "pelmo/deployment.hpp"
#include "support/os_error.hpp"
#include "support/text.hpp"

namespace pelmo::core {
namespace {

std::filesystem::path temporary_folder() {
  std::error_code ec;
  auto folder = std::filesystem::temp_directory_path(ec);
  if (ec) return "/tmp";
  return folder;
}

std::expected<void, std::string> append_entry(const std::filesystem::path& file, std::string_view message) {
  // A plain open for appending: other processes may read, write and delete the file meanwhile.
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(os_error_text_from_errno(errno));
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
  std::string entry = "[" + std::to_string(seconds) + "] ";
  entry += message;
  entry += '\n';
  std::string_view rest = entry;
  std::expected<void, std::string> result;
  while (!rest.empty()) {
    const auto written = ::write(fd, rest.data(), rest.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      result = std::unexpected(os_error_text_from_errno(errno));
      break;
    }
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
  ::close(fd);
  return result;
}

}  // namespace

std::filesystem::path runtime_log_dir() {
  const char* local = std::getenv("LOCALAPPDATA");
  // A set but empty value is kept: the folder is then relative to the current directory.
  std::filesystem::path base = (local && text::is_valid_utf8(local)) ? std::filesystem::path(local) : temporary_folder();
  return base / std::string(deployment::application_identifier) / "logs";
}

std::expected<void, std::string> write_runtime_log(std::string_view message) {
  const auto folder = runtime_log_dir();
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return std::unexpected(os_error_text(ec));

  const auto file = folder / "assistant.log";
  const auto size = std::filesystem::file_size(file, ec);
  if (!ec && size > runtime_log_rotate_size) {
    auto previous = file;
    previous.replace_extension("log.1");
    std::filesystem::remove(previous, ec);  // a missing older generation is fine
    std::filesystem::rename(file, previous, ec);
    if (ec) return std::unexpected(os_error_text(ec));
  }
  return append_entry(file, message);
}

void report_runtime_log_failure(std::string_view error) {
  std::string line = "[pelmo] failed to write runtime log: ";
  line += error;
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void log_runtime(std::string_view message) {
  if (auto written = write_runtime_log(message); !written) report_runtime_log_failure(written.error());
}

}  // namespace pelmo::core
