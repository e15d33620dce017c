/*
 * Downloads an installer into a per-user folder, checks its SHA-256, then opens or installs it,
 * and reports each phase as a JSON event. download_installer validates the name and the expected
 * digest first. It reuses a final file whose digest passes. Otherwise it streams the HTTP body
 * into "<name>.part" inside the held folder, and verify_download hashes that file and renames it
 * into place or deletes it. The two top-level flows then hand the final path to PowerShell:
 * Add-AppxPackage for an msix extension, Start-Process for anything else. The _task variants turn
 * the result into an IPC record.
 */
#include "commands/installer.hpp"

#include <openssl/evp.h>

#include <array>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "platform/environment.hpp"
#include "platform/files.hpp"
#include "platform/process_runner.hpp"
#include "support/http_client.hpp"
#include "support/json.hpp"
#include "support/text.hpp"

namespace pelmo::commands {

namespace fs = std::filesystem;

namespace {

// Size of each read from the HTTP response in download_installer; the buffer that holds it is a
// heap vector rather than a stack array.
constexpr std::size_t transfer_buffer_size = 65'536;
// Chunk size for hashing; sha256_of keeps this buffer on the stack.
constexpr std::size_t digest_read_size = 8'192;
// During the transfer, progress events are sent at most once per 250 ms of steady-clock time, plus
// one at the start and one at the end of the body.
constexpr auto progress_interval = std::chrono::milliseconds(250);

// Text for a single-quoted PowerShell string: PowerShell takes the typographic single quotes
// as quote characters too, so each of them is doubled like the plain one.
std::string powershell_single_quoted(std::string_view text) {
  // Each entry is a three-byte UTF-8 sequence, so matching uses starts_with on the rest of the
  // text rather than comparing single chars.
  static constexpr std::array<std::string_view, 4> typographic = {"\u2018", "\u2019", "\u201A", "\u201B"};
  std::string out;
  // Two extra bytes cover the enclosing quotes; doubled quotes can still grow the string past this
  // reserve.
  out.reserve(text.size() + 2);
  out += '\'';
  for (std::size_t i = 0; i < text.size();) {
    // The plain quote is doubled the same way, so O'Brien becomes 'O''Brien'.
    if (text[i] == '\'') {
      out += "''";
      ++i;
      continue;
    }
    bool doubled = false;
    for (auto quote : typographic) {
      // A byte that starts none of the four sequences falls through and is copied alone, so other
      // bytes pass through unchanged one at a time.
      if (text.substr(i).starts_with(quote)) {
        out.append(quote).append(quote);
        i += quote.size();
        doubled = true;
        break;
      }
    }
    if (!doubled) out += text[i++];
  }
  out += '\'';
  return out;
}

// A missing exit code counts as failure, as does any nonzero code.
bool exited_cleanly(const std::optional<std::uint32_t>& exit_code) { return exit_code.has_value() && *exit_code == 0; }

// A control character has no place in a file name: NUL would end the name the system sees early
// (dropping its ending), and the others are invisible in any listing.
bool holds_control_character(std::string_view file_name) {
  for (std::size_t pos = 0; pos < file_name.size();) {
    // next_utf8 is what moves pos forward; the loop has no increment of its own.
    if (auto c = text::next_utf8(file_name, pos); c && text::is_control_character(*c)) return true;
  }
  return false;
}

}  // namespace

// Only the path, as text, and the digest go into the record; the size is dropped.
ipc::DownloadedInstaller to_record(const InstallerFile& file) {
  return ipc::DownloadedInstaller{text::path_text(file.path), file.sha256};
}

std::expected<void, std::string> validate_installer_file_name(std::string_view file_name) {
  // The comparison is case-sensitive, so "SETUP.EXE" fails, and ".app.tar.gz" must match in full,
  // so a plain ".tar.gz" name fails.
  static constexpr std::array<std::string_view, 6> endings = {".dmg", ".zip", ".exe", ".msi", ".msix", ".app.tar.gz"};
  // A name is rejected if it is blank after trimming, holds a slash, backslash or colon, holds a
  // control character, or has an ending outside the list. For example, "../a.exe" fails on '/', so
  // no accepted name can leave the download folder.
  bool valid = !text::trim(file_name).empty() && file_name.find_first_of("/\\:") == std::string_view::npos &&
               !holds_control_character(file_name) &&
               std::ranges::any_of(endings, [&](std::string_view ending) { return file_name.ends_with(ending); });
  if (!valid) return std::unexpected(std::string("invalid installer file name"));
  return {};
}

std::expected<std::optional<std::string>, std::string> expected_sha256(const std::optional<std::string>& sha256) {
  // An absent digest and one that is blank after trimming both mean no check at all.
  if (!sha256) return std::optional<std::string>();
  std::string digest(text::trim(*sha256));
  if (digest.empty()) return std::optional<std::string>();
  for (char& c : digest) {
    // Upper-case hex is folded so that a digest given in capitals compares equal to sha256_of's
    // lower-case output.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // Exactly 64 hex digits, the 32 bytes of a SHA-256 digest; any other length or character fails.
  bool valid = digest.size() == 64 &&
               std::ranges::all_of(digest, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
  if (!valid) return std::unexpected(std::string("invalid sha256"));
  return std::optional<std::string>(std::move(digest));
}

std::expected<InstallerDownloadDir, std::string> installer_download_dir(std::string_view file_name) {
  // The name is checked again here, so callers that skip download_installer, such as
  // open_downloaded_installer, get the same rules.
  if (auto valid = validate_installer_file_name(file_name); !valid) return std::unexpected(valid.error());
  // A temporary folder may be shared with other users (TMPDIR may name one): the downloads
  // folder is the user's alone.
  auto shared = platform::open_user_temporary_folder();
  if (!shared) return std::unexpected(shared.error());
  // The final file and its .part partner both live in this one held folder, and every later step
  // works through it.
  auto folder = shared->private_folder("pelmo-downloads");
  if (!folder) return std::unexpected(folder.error());
  // final_path joins this platform-form name to the folder's path when a full path is needed.
  return InstallerDownloadDir{std::move(*folder), text::path_from_utf8(file_name)};
}

// The suffix is appended to the whole name rather than replacing the extension: "setup.exe" gives
// "setup.exe.part".
fs::path partial_download_path(const fs::path& final_path) {
  fs::path partial = final_path;
  partial += ".part";
  return partial;
}

namespace {

std::expected<std::string, std::string> sha256_of(platform::ReadableFile& file) {
  // The unique_ptr deleter frees the context on every return, including the error returns inside
  // the loop.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
    return std::unexpected(std::string("SHA-256 is not available"));
  }
  std::array<char, digest_read_size> buffer;
  for (;;) {
    // A read of 0 bytes marks the end of the file; a failed read returns its error and no digest.
    auto got = file.read(buffer);
    if (!got) return std::unexpected(std::move(got.error()));
    if (*got == 0) break;
    EVP_DigestUpdate(context.get(), buffer.data(), *got);
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest;
  unsigned int length = 0;
  EVP_DigestFinal_ex(context.get(), digest.data(), &length);
  static constexpr char hex[] = "0123456789abcdef";
  std::string text;
  // Each byte becomes two hex digits, high nibble first, so 0x3c gives "3c"; SHA-256 has 32 bytes,
  // giving 64 characters.
  for (unsigned int i = 0; i < length; ++i) {
    text += hex[digest[i] >> 4];
    text += hex[digest[i] & 0xF];
  }
  return text;
}

// The SHA-256 of the file `name` in the folder, read as any reader reads it.
std::expected<std::string, std::string> sha256_in(const platform::Folder& folder, const fs::path& name) {
  // The file is opened through the held folder rather than a full path, and a link at that name is
  // followed.
  auto file = folder.open_for_reading(name, platform::LinkInPlace::followed);
  if (!file) return std::unexpected(std::move(file.error()));
  return sha256_of(*file);
}

}  // namespace

std::expected<std::string, std::string> sha256_file(const fs::path& path) {
  // Opens by full path, not through a held folder.
  auto file = platform::ReadableFile::open(path);
  if (!file) return std::unexpected(std::move(file.error()));
  return sha256_of(*file);
}

std::expected<std::string, std::string> verify_download(const platform::Folder& folder, const fs::path& partial_name,
                                                        const fs::path& final_name,
                                                        const std::optional<std::string>& expected) {
  // The caller has already closed the partial file, so the digest covers every byte that was
  // written.
  auto digest = sha256_in(folder, partial_name);
  if (!digest) return digest;
  // With nothing expected, any digest is accepted; it is still returned so the caller can record
  // it.
  if (!expected || *digest == *expected) {
    // The rename stays inside the held folder; if it fails, the error is returned and the partial
    // file stays.
    if (auto renamed = folder.rename(partial_name, final_name); !renamed) return std::unexpected(renamed.error());
    return digest;
  }
  (void)folder.remove_file(partial_name);  // failures are ignored
  (void)folder.remove_file(final_name);
  return std::unexpected(std::string("download checksum mismatch"));
}

std::optional<std::uint64_t> download_percent(std::uint64_t downloaded, std::optional<std::uint64_t> total) {
  // An unknown or zero total gives null instead of dividing by zero.
  if (!total || *total == 0) return std::nullopt;
  constexpr auto max = std::numeric_limits<std::uint64_t>::max();
  // Multiplying before dividing keeps whole percents; above max/100 the product would overflow, so
  // it saturates. Example: 512 of 2048 bytes gives 51200 / 2048 = 25.
  std::uint64_t scaled = downloaded > max / 100 ? max : downloaded * 100;
  // The cap matters when more bytes arrive than the declared total: 3000 of 2000 would give 150.
  return std::min<std::uint64_t>(100, scaled / *total);
}

std::optional<std::uint64_t> transfer_rate(std::uint64_t bytes, std::chrono::nanoseconds elapsed) {
  // Splitting into whole seconds and a nanosecond remainder keeps the remainder exact before it
  // becomes a double.
  auto whole = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  double seconds = static_cast<double>(whole.count()) + static_cast<double>((elapsed - whole).count()) / 1e9;
  // The negated test rejects zero, negative and NaN times alike.
  if (!(seconds > 0)) return std::nullopt;
  // Example: 1,500,000 bytes in 2.5 s gives exactly 600000.
  double rate = std::round(static_cast<double>(bytes) / seconds);  // halves away from zero
  // No bytes gives 0, not null, once some time has passed.
  if (rate <= 0) return 0;
  // 2^64 as a double: anything at or above it is limited to the largest value.
  if (rate >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(rate);
}

void emit_download_progress(ipc::EventSink& sink, std::string_view file_name, std::string_view phase,
                            std::uint64_t downloaded_bytes, std::optional<std::uint64_t> total_bytes,
                            std::optional<std::uint64_t> bytes_per_second) {
  try {
    // Building, serializing or sending the event may throw; all of it sits inside the try.
    ipc::DownloadProgress progress{std::string(file_name), std::string(phase), downloaded_bytes, total_bytes,
                                   download_percent(downloaded_bytes, total_bytes), bytes_per_second};
    // The event goes to every listener under installer_download_progress_event as compact JSON.
    sink.emit_to_all(installer_download_progress_event, json::write_compact(ipc::to_json(progress)));
  } catch (...) {
    // A progress event that cannot be sent never stops the download.
  }
}

std::expected<InstallerFile, std::string> download_installer(const ipc::InstallerDownloadInput& input,
                                                             ipc::EventSink& sink, const DownloadTimeouts& timeouts) {
  const std::string& name = input.fileName;
  // The name is checked before the digest, so a bad name is reported even when the digest is bad
  // too.
  if (auto valid = validate_installer_file_name(name); !valid) return std::unexpected(valid.error());
  auto expected = expected_sha256(input.sha256);
  if (!expected) return std::unexpected(expected.error());
  auto dir = installer_download_dir(name);
  if (!dir) return std::unexpected(dir.error());
  const platform::Folder& folder = dir->folder;
  const fs::path& final_name = dir->file_name;

  // A final file from an earlier download is reused when its digest matches. When no digest was
  // given, any existing file is reused as it is.
  if (folder.holds(final_name)) {
    auto digest = sha256_in(folder, final_name);
    if (!digest) return std::unexpected(digest.error());
    // expected wraps an optional: the first * gives the optional, and the second gives the digest
    // string.
    if (!*expected || *digest == **expected) {
      // A reuse sends a single "done" event with zero bytes and no download or verify phases.
      emit_download_progress(sink, name, "done", 0, std::nullopt, std::nullopt);
      return InstallerFile{dir->final_path(), *digest, folder.file_size(final_name)};
    }
    (void)folder.remove_file(final_name);  // a failure to delete is ignored
  }
  // For example, a final name "setup.msi" gives "setup.msi.part".
  const fs::path partial_name = partial_download_path(final_name);
  (void)folder.remove_file(partial_name);  // a download is never resumed

  // Both limits come from DownloadTimeouts, which defaults to 15 s to connect and 30 s for each
  // wait.
  http::ClientOptions options;
  options.connect_timeout = timeouts.connect;
  options.timeout = timeouts.each_wait;
  // A plain GET with no extra headers and no body.
  auto response = http::send(options, http::Request{"GET", input.url, {}, std::nullopt});
  if (!response) return std::unexpected(response.error().message);
  long status = response->status();
  // Only a 2xx status goes on. Otherwise the message names the status and its reason phrase, or a
  // placeholder when the reason is empty, for example "download failed with status 404 Not Found".
  if (status < 200 || status > 299) {
    std::string_view reason = response->reason_phrase();
    return std::unexpected("download failed with status " + std::to_string(status) + " " +
                           std::string(reason.empty() ? "<unknown status code>" : reason));
  }
  // When the server sends no length, this is absent and every event's percentage is null.
  const std::optional<std::uint64_t> total = response->content_length();

  // Truncate mode starts the partial file empty.
  auto file = folder.open_no_follow(partial_name, platform::WritableFile::Mode::truncate);
  if (!file) return std::unexpected(file.error());

  using Clock = std::chrono::steady_clock;
  // steady_clock is used so that changes to the wall clock cannot make elapsed times negative.
  const auto started = Clock::now();
  auto last_event = started;
  // The first event reports 0 bytes at rate 0 before any data has arrived.
  emit_download_progress(sink, name, "download", 0, total, 0);
  std::vector<char> buffer(transfer_buffer_size);
  std::uint64_t written = 0;
  for (;;) {
    auto got = response->read(buffer);
    if (!got) return std::unexpected(got.error().message);  // the partial file stays on disk
    auto now = Clock::now();
    // The end of the body always gets one last event with the full count and average rate,
    // whatever the interval.
    if (*got == 0) {
      emit_download_progress(sink, name, "download", written, total, transfer_rate(written, now - started));
      break;
    }
    // A failed write also leaves the partial file on disk.
    if (auto ok = file->write(std::string_view(buffer.data(), *got)); !ok) return std::unexpected(ok.error());
    written += *got;
    // Events are throttled by time, not bytes: a fast transfer of many chunks still sends at most
    // one event per 250 ms.
    if (now - last_event >= progress_interval) {
      emit_download_progress(sink, name, "download", written, total, transfer_rate(written, now - started));
      last_event = now;
    }
  }
  // The file is closed before hashing, so verify_download reads everything that was written, and a
  // failed close stops the download.
  if (auto closed = file->close(); !closed) return std::unexpected(closed.error());
  // The "verify" event carries no byte counts.
  emit_download_progress(sink, name, "verify", 0, std::nullopt, std::nullopt);

  // Passing the optional digest on means the file is renamed into place unchecked when none was
  // given.
  auto digest = verify_download(folder, partial_name, final_name, *expected);
  if (!digest) return std::unexpected(digest.error());
  // The size may be absent when the final file's length cannot be read.
  return InstallerFile{dir->final_path(), *digest, folder.file_size(final_name)};
}

std::expected<void, std::string> install_msix_package(const fs::path& path) {
  // The script forces UTF-8 output and makes errors terminating. On failure it writes the
  // exception message, any inner exception's message and any error details to stderr, then exits
  // with 1.
  std::string script =
      "[Console]::OutputEncoding = [System.Text.Encoding]::UTF8; $ErrorActionPreference = 'Stop'; try { "
      "Add-AppxPackage -ForceApplicationShutdown -Path " +
      powershell_single_quoted(text::path_text(path)) +
      " -ErrorAction Stop } catch { [Console]::Error.WriteLine($_.Exception.Message); if "
      "($_.Exception.InnerException) { [Console]::Error.WriteLine($_.Exception.InnerException.Message) }; if "
      "($_.ErrorDetails) { [Console]::Error.WriteLine($_.ErrorDetails.Message) }; exit 1 }";
  auto run = platform::run_captured(platform::ProcessCommand{
      platform::system_program(platform::SystemProgram::powershell),
      {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-Command", std::move(script)}});
  if (!run) return std::unexpected(run.error());
  if (exited_cleanly(run->exit_code)) return {};
  std::string message = "failed to install Codex msix";
  std::string details;
  // Stderr comes first, then stdout; each is decoded, trimmed and skipped when empty, and the
  // parts are joined with one space after a colon.
  for (const std::string* output : {&run->stderr_bytes, &run->stdout_bytes}) {
    std::string decoded = text::decode_utf8_lossy(*output);
    std::string_view trimmed = text::trim(decoded);
    if (trimmed.empty()) continue;
    if (!details.empty()) details += ' ';
    details += trimmed;
  }
  if (!details.empty()) message += ": " + details;
  return std::unexpected(message);
}

// The opener is handed the final file's path, which it looks up again by name: a program of its
// own cannot be handed the held folder. No one but the user and root can make that name lead
// elsewhere meanwhile: opening the temporary folder refused every folder and link on the way that
// another account could rename or replace, and the download folder in it is the user's alone.
std::expected<void, std::string> open_installer(const fs::path& path) {
  // PowerShell joins everything after -Command into one command text, so the script runs as a
  // script block and the path follows it as a single-quoted literal: its first argument, as is.
  auto run = platform::run_inherited(platform::ProcessCommand{
      platform::system_program(platform::SystemProgram::powershell),
      {"-NoProfile", "-NonInteractive", "-Command",
       "& { [Console]::OutputEncoding = [System.Text.Encoding]::UTF8; Start-Process -FilePath $args[0] }",
       powershell_single_quoted(text::path_text(path))}});
  if (!run) return std::unexpected(run.error());
  // Only PowerShell's own exit is judged here: Start-Process returns without waiting, so the
  // installer's result is never seen.
  if (!exited_cleanly(*run)) return std::unexpected(std::string("failed to open installer"));
  return {};
}

std::expected<InstallerFile, std::string> install_codex_download(const ipc::InstallerDownloadInput& input,
                                                                 ipc::EventSink& sink,
                                                                 const DownloadTimeouts& timeouts) {
  auto file = download_installer(input, sink, timeouts);
  if (!file) return file;
  // With a known size, the "install" event shows the file as fully downloaded at 100 percent;
  // otherwise it shows zero bytes and no total.
  if (file->size) {
    emit_download_progress(sink, input.fileName, "install", *file->size, *file->size, std::nullopt);
  } else {
    emit_download_progress(sink, input.fileName, "install", 0, std::nullopt, std::nullopt);
  }
  std::string name = file->path.filename().string();
  auto dot = name.rfind('.');
  // The extension test ignores case, so "Setup.MSIX" installs as a package; .exe, .msi, .dmg and
  // the rest go to Start-Process.
  bool msix = dot != std::string::npos && http::ascii_iequals(std::string_view(name).substr(dot + 1), "msix");
  // The path passed on is the final file's, never the .part name.
  auto installed = msix ? install_msix_package(file->path) : open_installer(file->path);
  if (!installed) return std::unexpected(installed.error());
  emit_download_progress(sink, input.fileName, "done", 0, std::nullopt, std::nullopt);
  // Unlike the reuse path, this "done" event follows the install or open step.
  return file;
}

std::expected<InstallerFile, std::string> open_installer_download(const ipc::InstallerDownloadInput& input,
                                                                  ipc::EventSink& sink,
                                                                  const DownloadTimeouts& timeouts) {
  // No "install" or "done" event is sent around the open step here; only the events of
  // download_installer reach the sink.
  auto file = download_installer(input, sink, timeouts);
  if (!file) return file;
  if (auto opened = open_installer(file->path); !opened) return std::unexpected(opened.error());
  return file;
}

std::expected<ipc::DownloadedInstaller, std::string> install_codex_download_task(ipc::InstallerDownloadInput input,
                                                                                 ipc::EventSink& app) {
  // The default DownloadTimeouts apply; input is taken by value and only read here.
  auto file = install_codex_download(input, app);
  if (!file) return std::unexpected(file.error());
  return to_record(*file);
}

std::expected<ipc::DownloadedInstaller, std::string> open_installer_download_task(ipc::InstallerDownloadInput input,
                                                                                  ipc::EventSink& app) {
  auto file = open_installer_download(input, app);
  if (!file) return std::unexpected(file.error());
  return to_record(*file);
}

// Only the presence of the file is checked; its digest is never compared.
std::expected<ipc::OpenedInstaller, std::string> open_downloaded_installer(const ipc::InstallerDownloadInput& input) {
  auto dir = installer_download_dir(input.fileName);
  if (!dir) return std::unexpected(dir.error());
  // The name is validated and looked up through the held folder before any path is handed to
  // PowerShell.
  if (!dir->folder.holds(dir->file_name)) return std::unexpected(std::string("installer file is not downloaded"));
  const fs::path final_path = dir->final_path();
  if (auto opened = open_installer(final_path); !opened) return std::unexpected(opened.error());
  return ipc::OpenedInstaller{text::path_text(final_path)};
}

}  // namespace pelmo::commands
