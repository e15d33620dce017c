// Finding the Codex desktop application: the AppX package first, then Codex.exe at fixed paths.
#include "commands/codex_launch.hpp"
#include "commands/native_bridge/powershell.hpp"
#include "core/runtime_log.hpp"
#include "platform/environment.hpp"
#include "support/text.hpp"

namespace pelmo::commands {
namespace {

namespace fs = std::filesystem;

// Prints the package family name of each installed package with that name, one per line; errors
// are silenced, so no package gives empty output.
constexpr std::string_view activation_id_script =
    "[Console]::OutputEncoding = [System.Text.Encoding]::UTF8; "
    "(Get-AppxPackage -Name OpenAI.Codex -ErrorAction SilentlyContinue).PackageFamilyName";
// Same query as above, printing each package's install folder instead.
constexpr std::string_view install_location_script =
    "[Console]::OutputEncoding = [System.Text.Encoding]::UTF8; "
    "(Get-AppxPackage -Name OpenAI.Codex -ErrorAction SilentlyContinue).InstallLocation";

// An unset variable gives no path, so the candidates built from it are skipped.
std::optional<fs::path> unicode_env_path(const char* name) {
  const auto value = platform::environment_text(name);
  if (!value) return std::nullopt;
  return text::path_from_utf8(*value);
}

// Only A–Z are folded; any other byte, including non-ASCII, must match exactly.
bool equals_ascii_case_insensitive(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// A candidate passes only if it resolves, links followed, to a regular file named codex.exe in any
// ASCII case, and no path component is named "resources". For example, ...\resources\Codex.exe is
// rejected. A file name that cannot be read as Unicode fails, while an unreadable directory
// component is simply not compared.
bool passes_file_tests(const fs::path& candidate) {
  std::error_code ec;
  const auto status = fs::status(candidate, ec);
  if (ec || !fs::is_regular_file(status)) return false;
  const auto name = text::path_unicode_text(candidate.filename());
  if (!name || !equals_ascii_case_insensitive(*name, "codex.exe")) return false;
  for (const auto& component : candidate) {
    const auto part = text::path_unicode_text(component);
    if (part && equals_ascii_case_insensitive(*part, "resources")) return false;
  }
  return true;
}

std::string join_paths(const std::vector<fs::path>& paths) {
  std::string joined;
  for (const auto& path : paths) {
    // The '|' separator appears only in the log line.
    if (!joined.empty()) joined += '|';
    joined += text::path_text(path);
  }
  return joined;
}

}  // namespace

// Splits on '\n', strips a trailing '\r', trims, and drops blank lines: "a\r\n\r\n b \n" gives "a"
// and "b".
std::vector<std::string> powershell_output_lines(std::string_view stdout_bytes) {
  const std::string decoded = text::decode_utf8_lossy(stdout_bytes);
  std::vector<std::string> lines;
  std::string_view rest = decoded;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = text::trim(line);
    if (!line.empty()) lines.emplace_back(line);
  }
  return lines;
}

std::string exit_status_text(std::optional<std::uint32_t> exit_code) {
  // A missing code is reported as termination by a signal.
  if (!exit_code) return "terminated by a signal";
  // Codes with the top bit set print in hex without leading zeros, e.g. 2147942402 prints as
  // 0x80070002; the loop never sees 0 because that bit is set.
  if (*exit_code & 0x80000000u) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    for (std::uint32_t value = *exit_code; value != 0; value >>= 4) hex.insert(hex.begin(), digits[value & 15]);
    return "exit code: 0x" + hex;
  }
  return "exit code: " + std::to_string(*exit_code);
}

std::optional<std::string> windows_codex_appx_activation_id() {
  auto run = run_powershell_query(activation_id_script);
  if (!run) return std::nullopt;
  // A missing exit code also counts as a failure here.
  if (run->exit_code != 0u) {
    core::log_runtime("windows_codex_appx_activation_id: powershell exit status=" + exit_status_text(run->exit_code));
    return std::nullopt;
  }
  const auto lines = powershell_output_lines(run->stdout_bytes);
  std::optional<std::string> id;
  // Only the first family name is used; appending "!App" gives the id that is later passed after
  // shell:AppsFolder.
  if (!lines.empty()) id = lines.front() + "!App";
  core::log_runtime("windows_codex_appx_activation_id: found=" + id.value_or("<none>"));
  return id;
}

std::vector<fs::path> appx_codex_exe_candidates(std::string_view stdout_bytes) {
  std::vector<fs::path> candidates;
  for (const auto& line : powershell_output_lines(stdout_bytes)) {
    // Each install folder yields <folder>\app\Codex.exe; the file test comes later in
    // first_codex_exe.
    candidates.push_back(text::path_from_utf8(line) / "app" / "Codex.exe");
  }
  return candidates;
}

std::vector<fs::path> windows_codex_appx_candidate_paths() {
  auto run = run_powershell_query(install_location_script);
  if (!run) {
    core::log_runtime("windows_codex_appx_candidate_paths: powershell command failed to run");
    return {};
  }
  if (run->exit_code != 0u) {
    core::log_runtime("windows_codex_appx_candidate_paths: powershell exit status=" + exit_status_text(run->exit_code));
    return {};
  }
  auto candidates = appx_codex_exe_candidates(run->stdout_bytes);
  core::log_runtime("windows_codex_appx_candidate_paths: candidates=" + join_paths(candidates));
  return candidates;
}

ipc::CodexInstallation first_codex_exe(const std::vector<fs::path>& candidates) {
  // The first candidate that passes wins, so the order the caller builds decides between installs.
  for (const auto& candidate : candidates) {
    if (passes_file_tests(candidate)) {
      return ipc::CodexInstallation{.installed = true, .path = text::path_text(candidate), .platform = "windows"};
    }
  }
  return ipc::CodexInstallation{.installed = false, .path = std::nullopt, .platform = "windows"};
}

ipc::CodexInstallation detect_codex_installation() {
  core::log_runtime("detect_codex_installation: checking Windows AppX package");
  // A registered package counts as installed with a shell:AppsFolder target instead of a file
  // path, and no file on disk is checked.
  if (const auto id = windows_codex_appx_activation_id()) {
    core::log_runtime("detect_codex_installation: found Windows AppX activation_id=" + *id);
    return ipc::CodexInstallation{.installed = true, .path = "shell:AppsFolder\\" + *id, .platform = "windows"};
  }
  core::log_runtime("detect_codex_installation: Windows AppX package not found; checking executable candidates");

  // The order is per-user installs, then Program Files, then the package's own folders.
  std::vector<fs::path> candidates;
  if (const auto local = unicode_env_path("LOCALAPPDATA")) {
    candidates.push_back(*local / "Programs" / "Codex" / "Codex.exe");
    candidates.push_back(*local / "Programs" / "Codex Desktop" / "Codex.exe");
  }
  if (const auto program_files = unicode_env_path("PROGRAMFILES")) {
    candidates.push_back(*program_files / "Codex" / "Codex.exe");
    candidates.push_back(*program_files / "Codex Desktop" / "Codex.exe");
  }
  // This second PowerShell query runs only after the first found no package.
  for (auto& path : windows_codex_appx_candidate_paths()) candidates.push_back(std::move(path));

  auto found = first_codex_exe(candidates);
  core::log_runtime(std::string("detect_codex_installation: installed=") + (found.installed ? "true" : "false") +
                    ", path=" + found.path.value_or("<none>"));
  return found;
}

}  // namespace pelmo::commands
