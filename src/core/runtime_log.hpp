// The runtime log: one plain text file of the Codex steps, rotated once past 1 MiB.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace pelmo::core {

// Past this size (the test is "at least one byte more") the log becomes assistant.log.1.
inline constexpr std::uintmax_t runtime_log_rotate_size = 1'048'576;

// LOCALAPPDATA (else the user's temporary folder) / application identifier / "logs"; computed on every use.
std::filesystem::path runtime_log_dir();

// Appends "[<unix seconds>] <message>\n" to assistant.log, rotating it first when it is too large.
// The error is the operating system's description ("<message> (os error <code>)").
std::expected<void, std::string> write_runtime_log(std::string_view message);

// As write_runtime_log, but never fails: a failure becomes the line
// "[pelmo] failed to write runtime log: <error>" on standard error.
void log_runtime(std::string_view message);

// The line log_runtime writes for a failure; callers of write_runtime_log report the same way.
void report_runtime_log_failure(std::string_view error);

}  // namespace pelmo::core
