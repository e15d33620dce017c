// Installer downloads into "pelmo-downloads" under the temporary folder, with progress events
// and a SHA-256 check, and the three installer commands built on them.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "ipc/page_call.hpp"
#include "ipc/records.hpp"
#include "platform/files.hpp"

namespace pelmo::commands {

inline constexpr std::string_view installer_download_progress_event = "pelmo://installer-download-progress";

// The HTTP client's time-outs for a download. The program always uses these values; tests
// shorten them.
struct DownloadTimeouts {
  std::chrono::milliseconds connect{15'000};
  std::chrono::milliseconds each_wait{30'000};
};

struct InstallerFile {
  std::filesystem::path path;         // the final file
  std::string sha256;                 // 64 lower-case hexadecimal digits
  std::optional<std::uint64_t> size;  // the final file's length once in place; none when unreadable
};

// The download folder, held open so that every file of a download is worked on in the folder that
// was checked, and the final file's name in it.
struct InstallerDownloadDir {
  platform::Folder folder;
  std::filesystem::path file_name;

  std::filesystem::path final_path() const { return folder.path() / file_name; }
};

ipc::DownloadedInstaller to_record(const InstallerFile& file);

// Nothing, or "invalid installer file name".
std::expected<void, std::string> validate_installer_file_name(std::string_view file_name);
// The expected digest in lower case, none when absent or blank, or "invalid sha256".
std::expected<std::optional<std::string>, std::string> expected_sha256(const std::optional<std::string>& sha256);
// Validates the name, creates the download folder and holds it.
std::expected<InstallerDownloadDir, std::string> installer_download_dir(std::string_view file_name);
// The final path (or name) with ".part" appended to its name.
std::filesystem::path partial_download_path(const std::filesystem::path& final_path);
// The file's SHA-256 as 64 lower-case hexadecimal digits.
std::expected<std::string, std::string> sha256_file(const std::filesystem::path& path);
// Hashes the partial file in the folder; renames it to the final name when it matches (or nothing
// is expected), else deletes both files and fails with "download checksum mismatch".
std::expected<std::string, std::string> verify_download(const platform::Folder& folder,
                                                        const std::filesystem::path& partial_name,
                                                        const std::filesystem::path& final_name,
                                                        const std::optional<std::string>& expected);

// null when the total is unknown or 0, else min(100, downloaded × 100 ÷ total) rounded down.
std::optional<std::uint64_t> download_percent(std::uint64_t downloaded, std::optional<std::uint64_t> total);
// The average rate since the transfer began, null while no time has passed.
std::optional<std::uint64_t> transfer_rate(std::uint64_t bytes, std::chrono::nanoseconds elapsed);

void emit_download_progress(ipc::EventSink& sink, std::string_view file_name, std::string_view phase,
                            std::uint64_t downloaded_bytes, std::optional<std::uint64_t> total_bytes,
                            std::optional<std::uint64_t> bytes_per_second);

// Fetches the installer (or reuses a final file that passes the check), sending the events.
std::expected<InstallerFile, std::string> download_installer(const ipc::InstallerDownloadInput& input,
                                                             ipc::EventSink& sink, const DownloadTimeouts& timeouts = {});

// Installs an msix package through Add-AppxPackage.
std::expected<void, std::string> install_msix_package(const std::filesystem::path& path);
// Opens an installer through Start-Process; the installer itself is not waited for.
std::expected<void, std::string> open_installer(const std::filesystem::path& path);

// Body of download_and_install_codex: download, then install (msix) or open, with the events.
std::expected<InstallerFile, std::string> install_codex_download(const ipc::InstallerDownloadInput& input,
                                                                 ipc::EventSink& sink,
                                                                 const DownloadTimeouts& timeouts = {});
// Body of download_and_open_installer: download, then open.
std::expected<InstallerFile, std::string> open_installer_download(const ipc::InstallerDownloadInput& input,
                                                                  ipc::EventSink& sink,
                                                                  const DownloadTimeouts& timeouts = {});
// The blocking work of the two asynchronous download commands: each runs once on a thread of
// the runtime's blocking pool with the moved input, and its result answers the call.
std::expected<ipc::DownloadedInstaller, std::string> install_codex_download_task(ipc::InstallerDownloadInput input,
                                                                                 ipc::EventSink& app);
std::expected<ipc::DownloadedInstaller, std::string> open_installer_download_task(ipc::InstallerDownloadInput input,
                                                                                  ipc::EventSink& app);

// Body of open_downloaded_installer: opens a file an earlier download left, without any check.
std::expected<ipc::OpenedInstaller, std::string> open_downloaded_installer(const ipc::InstallerDownloadInput& input);

}  // namespace pelmo::commands
