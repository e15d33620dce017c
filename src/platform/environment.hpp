// The process environment as text, and the folders it names.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/files.hpp"

namespace pelmo::platform {

// The variable's value as UTF-8 when it is set and valid Unicode (an empty value is a value).
// On Windows the value is read in UTF-16, so an unpaired surrogate is not valid Unicode.
std::optional<std::string> environment_text(const char* name);

// The user's temporary folder, where downloads and the fallback log folder go. On Windows it is
// the system's temporary folder, which lies in the user's profile. Elsewhere it is TMPDIR when
// that is set; otherwise a folder of the user's own stands in for it rather than the shared /tmp,
// where another account could take the program's folder names first: XDG_RUNTIME_DIR, else the
// user's cache folder (XDG_CACHE_HOME, else ~/.cache), created for the user alone when missing.
std::expected<std::filesystem::path, std::string> user_temporary_folder();

// The user's temporary folder, held open once checked as Folder::open_unreplaceable checks one.
std::expected<Folder, std::string> open_user_temporary_folder();

}  // namespace pelmo::platform
