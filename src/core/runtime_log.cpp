#include "core/runtime_log.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "pelmo/deployment.hpp"
#include "platform/environment.hpp"
#include "platform/files.hpp"
#include "support/text.hpp"

namespace pelmo::core {
namespace {

std::filesystem::path temporary_folder() {
  auto folder = platform::user_temporary_folder();
  if (!folder) return std::filesystem::path("/tmp").make_preferred();
  return *folder;
}

std::string entry_text(std::string_view message) {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
  std::string entry = "[" + std::to_string(seconds) + "] ";
  entry += message;
  entry += '\n';
  return entry;
}

// Makes the log folder. Under a temporary folder, which may be shared, each folder of ours is the
// user's alone.
std::expected<void, std::string> create_log_folder(const std::filesystem::path& folder, bool in_temporary_folder) {
  if (in_temporary_folder) {
    if (auto made = platform::ensure_private_folder(folder.parent_path()); !made) return made;
    return platform::ensure_private_folder(folder);
  }
  return platform::create_folders(folder);
}

}  // namespace

std::filesystem::path runtime_log_dir() {
  const auto local = platform::environment_text("LOCALAPPDATA");
  // A set but empty value is kept: the folder is then relative to the current directory.
  std::filesystem::path base = local ? text::path_from_utf8(*local) : temporary_folder();
  return base / std::string(deployment::application_identifier) / "logs";
}

std::expected<void, std::string> write_runtime_log(std::string_view message) {
  const auto folder = runtime_log_dir();
  const bool in_temporary_folder = !platform::environment_text("LOCALAPPDATA");
  if (auto made = create_log_folder(folder, in_temporary_folder); !made) return made;

  const auto file = folder / "assistant.log";
  std::error_code ec;
  const auto size = std::filesystem::file_size(file, ec);
  if (!ec && size > runtime_log_rotate_size) {
    auto previous = file;
    previous.replace_extension("log.1");
    (void)platform::remove_file(previous);  // a missing older generation is fine
    if (auto renamed = platform::rename_file(file, previous); !renamed) return renamed;
  }
  return platform::append_file(file, entry_text(message));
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
