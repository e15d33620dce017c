#include "commands/codex_files.hpp"

#include <system_error>

#include "support/text.hpp"

namespace pelmo::commands {

namespace fs = std::filesystem;

bool entry_exists(const fs::path& path) {
  std::error_code ec;
  const auto status = fs::symlink_status(path, ec);
  return !ec && status.type() != fs::file_type::not_found;
}

std::expected<std::string, std::string> read_utf8_file(const fs::path& path) {
  auto bytes = read_file_bytes(path);
  if (bytes && !text::is_valid_utf8(*bytes)) return std::unexpected("file is not valid UTF-8 text");
  return bytes;
}

std::expected<nlohmann::json, std::string> parse_json_text(std::string_view text) {
  try {
    return nlohmann::json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::parse_error& error) {
    // The reader's message is "[json.exception...] parse error at line L, column C: <detail>";
    // the text handed on is "<detail> at line L column C".
    const std::string message = error.what();
    const std::size_t at = message.find(" at line ");
    const std::size_t colon = at == std::string::npos ? std::string::npos : message.find(": ", at);
    if (colon == std::string::npos) return std::unexpected(message);
    std::string position = message.substr(at, colon - at);
    if (const std::size_t comma = position.find(", column"); comma != std::string::npos) position.erase(comma, 1);
    // The reader quotes the text it last read, which may be part of an API key: it is left out.
    std::string detail = message.substr(colon + 2);
    if (const std::size_t quoted = detail.find("; last read: "); quoted != std::string::npos) detail.erase(quoted);
    return std::unexpected(detail + position);
  }
}

}  // namespace pelmo::commands
