// The one resolver of folder arguments from the page.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace pelmo {

// Trims the text, expands a leading "%USERPROFILE%\" or "%USERPROFILE%/" and "~/", and takes
// anything else literally. Errors: "path is required", "user profile directory is not
// available", "home directory is not available".
std::expected<std::filesystem::path, std::string> resolve_user_path(std::string_view raw);

}  // namespace pelmo
