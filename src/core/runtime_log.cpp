#include "core/runtime_log.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "pelmo/deployment.hpp"
#include "platform/private_files.hpp"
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
  // Opened for appending, never through a link put in its place; other processes may read, write
  // and delete the file meanwhile.
  auto log = platform::WritableFile::open_no_follow(file, platform::WritableFile::Mode::append);
  if (!log) return std::unexpected(log.error());
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
  std::string entry = "[" + std::to_string(seconds) + "] ";
  entry += message;
  entry += '\n';
  if (auto written = log->write(entry); !written) return written;
  return log->close();
}

// Makes the log folder. Under the shared temporary folder each folder of ours is the user's alone.
std::expected<void, std::string> create_log_folder(const std::filesystem::path& folder, bool in_temporary_folder) {
  if (in_temporary_folder) {
    if (auto made = platform::ensure_private_folder(folder.parent_path()); !made) return made;
    return platform::ensure_private_folder(folder);
  }
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return std::unexpected(os_error_text(ec));
  return {};
}

bool local_app_data_usable(const char* local) { return local != nullptr && text::is_valid_utf8(local); }

}  // namespace

std::filesystem::path runtime_log_dir() {
  const char* local = std::getenv("LOCALAPPDATA");
  // A set but empty value is kept: the folder is then relative to the current directory.
  std::filesystem::path base = local_app_data_usable(local) ? std::filesystem::path(local) : temporary_folder();
  return base / std::string(deployment::application_identifier) / "logs";
}

std::expected<void, std::string> write_runtime_log(std::string_view message) {
  const auto folder = runtime_log_dir();
  if (auto made = create_log_folder(folder, !local_app_data_usable(std::getenv("LOCALAPPDATA"))); !made) return made;
  std::error_code ec;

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
