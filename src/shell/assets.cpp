/*
 * Serves page files from an embedded table whose entries each hold one Brotli stream. A request
 * path is percent-decoded, then tried as a table path, with ".html" added and as a folder's
 * "index.html", falling back to "/index.html". The chosen entry is decompressed in full and given
 * a content type picked by its extension.
 */
#include "shell/assets.hpp"

#include <algorithm>
#include <array>

#include <brotli/decode.h>

#include "support/text.hpp"

namespace pelmo::shell {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Folds case by setting bit 0x20 on both sides, which makes ASCII letters match in either case.
bool ends_with_ci(std::string_view text, std::string_view suffix) {
  if (text.size() < suffix.size()) return false;
  return std::equal(suffix.begin(), suffix.end(), text.end() - static_cast<std::ptrdiff_t>(suffix.size()),
                    [](char a, char b) { return (a | 0x20) == (b | 0x20); });
}

}  // namespace

std::string percent_decode_lossy(std::string_view path) {
  std::string bytes;
  bytes.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    // Only a '%' with two hex digits after it is decoded: "%41" becomes 'A', while "%zz" and a '%'
    // too close to the end are kept as they are.
    if (path[i] == '%' && i + 2 < path.size()) {
      int high = hex_value(path[i + 1]);
      int low = hex_value(path[i + 2]);
      if (high >= 0 && low >= 0) {
        bytes.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    bytes.push_back(path[i]);
  }
  return text::decode_utf8_lossy(bytes);
}

std::optional<std::string> resolve_asset_path(std::string_view request_path,
                                              const std::function<bool(std::string_view)>& exists) {
  // Example: "/docs/" loses its trailing slash and leading slash, becoming "docs", then "/docs",
  // "/docs.html" and "/docs/index.html" are tried in that order; "/" becomes "index.html".
  if (request_path.ends_with('/')) request_path.remove_suffix(1);
  std::string path = percent_decode_lossy(request_path);
  if (path.starts_with('/')) path.erase(0, 1);
  if (path.empty()) path = "index.html";
  for (std::string_view suffix : {"", ".html", "/index.html"}) {
    std::string candidate = "/" + path + std::string(suffix);
    if (exists(candidate)) return candidate;
  }
  // Any path not in the table gets the index page, as long as the table has one.
  if (exists("/index.html")) return std::string("/index.html");
  return std::nullopt;
}

std::string_view content_type_for(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 18> types{{
      {".html", "text/html"},
      {".htm", "text/html"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".txt", "text/plain"},
      {".wasm", "application/wasm"},
  }};
  // The first matching extension in table order wins; anything else is sent as raw bytes.
  for (const auto& [extension, type] : types) {
    if (ends_with_ci(path, extension)) return type;
  }
  return "application/octet-stream";
}

std::expected<std::vector<std::uint8_t>, std::string> brotli_decode(std::span<const std::uint8_t> stream) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (state == nullptr) return std::unexpected("cannot create a Brotli decoder");
  std::vector<std::uint8_t> out;
  std::array<std::uint8_t, 65536> buffer{};
  const std::uint8_t* next_in = stream.data();
  std::size_t available_in = stream.size();
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  // Each round empties the fixed buffer into out, and the loop repeats only while the decoder
  // wants more output room.
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    std::uint8_t* next_out = buffer.data();
    std::size_t available_out = buffer.size();
    result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
    out.insert(out.end(), buffer.data(), next_out);
  }
  BrotliDecoderDestroyInstance(state);
  // Success also requires that every input byte was used, so trailing data after the stream counts
  // as an error.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || available_in != 0) {
    return std::unexpected("the embedded file is not a complete Brotli stream");
  }
  return out;
}

std::expected<ServedAsset, std::string> serve_asset(std::span<const EmbeddedAsset> table, std::string_view request_path) {
  auto find = [&](std::string_view path) {
    return std::ranges::find(table, path, &EmbeddedAsset::path);
  };
  auto path = resolve_asset_path(request_path, [&](std::string_view candidate) { return find(candidate) != table.end(); });
  if (!path) return std::unexpected("asset not found: " + std::string(request_path));
  auto body = brotli_decode(find(*path)->brotli);
  if (!body) return std::unexpected(body.error());
  return ServedAsset{*path, content_type_for(*path), std::move(*body)};
}

}  // namespace pelmo::shell
