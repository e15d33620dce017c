// Whole-file work for the commands and the runtime log. Every failure is the operating system's
// error text ("<message> (os error <code>)"): errno on Linux, the Windows error code on Windows.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace pelmo::platform {

// The whole file as bytes.
std::expected<std::string, std::string> read_file_bytes(const std::filesystem::path& path);

// Creates or truncates the file and writes the whole text. An existing file keeps its attributes
// (a hidden file stays hidden).
std::expected<void, std::string> write_file(const std::filesystem::path& path, std::string_view contents);

// Appends to the file, creating it when missing; the file is shared with other processes for
// reading, writing and deleting while it is open, and closed again before returning.
std::expected<void, std::string> append_file(const std::filesystem::path& path, std::string_view contents);

// Copies contents and attributes (on Windows read-only and hidden too), replacing an existing file.
std::expected<void, std::string> copy_file_replacing(const std::filesystem::path& from, const std::filesystem::path& to);

// Creates the folder with all missing parents; an existing folder is fine.
std::expected<void, std::string> create_folders(const std::filesystem::path& path);

// Deletes one file (not a folder); on Windows a read-only one too.
std::expected<void, std::string> remove_file(const std::filesystem::path& path);

// Deletes a folder with everything in it. Links and junctions inside are removed, never followed;
// on Windows read-only files go too.
std::expected<void, std::string> remove_tree(const std::filesystem::path& folder);

// Renames a file, replacing a file of the target name.
std::expected<void, std::string> rename_file(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace pelmo::platform
