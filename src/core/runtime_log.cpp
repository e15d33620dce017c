#include "core/runtime_log.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>

#include "pelmo/deployment.hpp"
#include "platform/environment.hpp"
#include "platform/files.hpp"
#include "support/text.hpp"

namespace pelmo::core {
namespace {

constexpr std::string_view log_file_name = "assistant.log";
constexpr std::string_view logs_folder_name = "logs";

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

// The folder LOCALAPPDATA names, or none when it is not set (or not valid Unicode).
std::optional<std::filesystem::path> local_app_data() {
  const auto local = platform::environment_text("LOCALAPPDATA");
  // A set but empty value is kept: the folder is then relative to the current directory.
  if (!local) return std::nullopt;
  return text::path_from_utf8(*local);
}

std::filesystem::path log_folder_in(const std::filesystem::path& base) {
  return base / std::string(deployment::application_identifier) / std::string(logs_folder_name);
}

// Makes the log folder and holds it open, so that every file of one entry is worked on in the
// folder that was made and checked. Under a temporary folder, which may be shared, each folder of
// ours is the user's alone.
std::expected<platform::Folder, std::string> open_log_folder() {
  if (const auto local = local_app_data()) {
    const auto folder = log_folder_in(*local);
    if (auto made = platform::create_folders(folder); !made) return std::unexpected(made.error());
    return platform::Folder::open(folder);
  }
  auto temporary = platform::Folder::open_unreplaceable(temporary_folder());
  if (!temporary) return temporary;
  auto application = temporary->private_folder(std::string(deployment::application_identifier));
  if (!application) return application;
  return application->private_folder(std::string(logs_folder_name));
}

}  // namespace

std::filesystem::path runtime_log_dir() {
  const auto local = local_app_data();
  return log_folder_in(local ? *local : temporary_folder());
}

std::expected<void, std::string> write_runtime_log(std::string_view message) {
  const auto folder = open_log_folder();
  if (!folder) return std::unexpected(folder.error());
  const std::filesystem::path file(log_file_name);
  const auto size = folder->file_size(file);
  if (size && *size > runtime_log_rotate_size) {
    auto previous = file;
    previous.replace_extension("log.1");
    (void)folder->remove_file(previous);  // a missing older generation is fine
    if (auto renamed = folder->rename(file, previous); !renamed) return renamed;
  }
  return folder->append_file(file, entry_text(message));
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
