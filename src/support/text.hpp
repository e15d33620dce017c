// Unicode text helpers shared by every subsystem: trimming, UTF-8 checks and conversions.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace pelmo::text {

// True for the characters with the Unicode White_Space property.
bool is_unicode_white_space(char32_t c);

// True for the control characters (general category Cc): U+0000 to U+001F and U+007F to U+009F.
bool is_control_character(char32_t c);

// Removes leading and trailing Unicode white space. Bytes that are not valid UTF-8 are kept.
std::string_view trim(std::string_view s);

bool is_valid_utf8(std::string_view s);

// Decodes UTF-8, replacing each maximal invalid subsequence by U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);

// A path as UTF-8 text: what cannot be represented (invalid bytes, unpaired surrogates) becomes U+FFFD.
std::string path_text(const std::filesystem::path& path);

// A path's own text, strictly: none when it is not valid Unicode.
std::optional<std::string> path_unicode_text(const std::filesystem::path& path);

// A path spelled by UTF-8 text (on Windows its UTF-16 form; invalid bytes become U+FFFD there).
std::filesystem::path path_from_utf8(std::string_view utf8);

// Number of UTF-16 code units of a UTF-8 text (invalid bytes count as U+FFFD, one unit each).
std::size_t utf16_length(std::string_view utf8);

// UTF-8 to UTF-16 (invalid input bytes become U+FFFD).
std::u16string to_utf16(std::string_view utf8);

// UTF-16 to UTF-8: strict (none for an unpaired surrogate) and lossy (U+FFFD for one).
std::optional<std::string> from_utf16(std::u16string_view utf16);
std::string from_utf16_lossy(std::u16string_view utf16);

// Appends the UTF-8 encoding of one scalar value.
void append_utf8(std::string& out, char32_t c);

// Decodes the next scalar value at `pos` and advances it; none (and one byte skipped) when invalid.
std::optional<char32_t> next_utf8(std::string_view s, std::size_t& pos);

}  // namespace pelmo::text
