// File helpers of the Codex setup commands; every error is the operating system's or the
// reader's own text, without a prefix.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include <nlohmann/json.hpp>

#include "platform/files.hpp"

namespace pelmo::commands {

using platform::copy_file_atomically;
using platform::copy_file_replacing;
using platform::create_folders;
using platform::read_file_bytes;
using platform::remove_file;
using platform::write_file;

// True when the entry's attributes can be read (any kind of entry; a link is not followed).
bool entry_exists(const std::filesystem::path& path);

// The whole file as UTF-8 text; a file that is not UTF-8 fails.
std::expected<std::string, std::string> read_utf8_file(const std::filesystem::path& path);

// One JSON value with nothing but white space after it. The error is the reader's detail,
// ending with the line and column of the fault.
std::expected<nlohmann::json, std::string> parse_json_text(std::string_view text);

}  // namespace pelmo::commands
