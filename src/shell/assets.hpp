// The page files compiled into the program and the rules by which the shell's scheme serves them.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pelmo::shell {

// One page file: its path in the table ("/index.html") and its bytes as one Brotli stream.
struct EmbeddedAsset {
  std::string_view path;
  std::span<const std::uint8_t> brotli;
};

// The table generated at build time from dist-ui/ (see cmake/assets.cmake).
std::span<const EmbeddedAsset> embedded_assets();

// The default window icon: 32 x 32 pixels, 8-bit RGBA, rows top to bottom.
inline constexpr int window_icon_size = 32;
std::span<const std::uint8_t, 4096> default_window_icon_rgba();

// Percent-decodes a request path; byte sequences that are not UTF-8 become U+FFFD.
std::string percent_decode_lossy(std::string_view path);

// The table path that answers a request path, or none when even "index.html" is missing.
// `exists` is asked with table paths ("/index.html").
std::optional<std::string> resolve_asset_path(std::string_view request_path,
                                              const std::function<bool(std::string_view)>& exists);

// Content type by file extension.
std::string_view content_type_for(std::string_view path);

std::expected<std::vector<std::uint8_t>, std::string> brotli_decode(std::span<const std::uint8_t> stream);

struct ServedAsset {
  std::string path;  // the table path that was served
  std::string_view content_type;
  std::vector<std::uint8_t> body;
};

// Looks the request up in the table and decodes the file that answers it.
std::expected<ServedAsset, std::string> serve_asset(std::span<const EmbeddedAsset> table, std::string_view request_path);

}  // namespace pelmo::shell
