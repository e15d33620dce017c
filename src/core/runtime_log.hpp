// The runtime log: one plain text file of the Codex steps, rotated once past 1 MiB.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace pelmo::core {

// LOCALAPPDATA (else the temporary folder) / application identifier / "logs"; computed on every use.
std::filesystem::path runtime_log_dir();

// Appends "[<unix seconds>] <message>\n" to assistant.log, rotating it first when it is too large.
std::expected<void, std::string> write_runtime_log(std::string_view message);

// As write_runtime_log, but never fails: a failure becomes one line on standard error.
void log_runtime(std::string_view message);

}  // namespace pelmo::core
