#include "support/json.hpp"

namespace pelmo::json {
namespace {

// nlohmann's serializer writes exactly the escapes the page and Codex expect: the six short
// escapes, \u00xx (lower-case) for the other controls, every other byte as itself.
template <typename Json>
std::string dump(const Json& value, int indent) {
  return value.dump(indent, ' ', false, nlohmann::detail::error_handler_t::replace);
}

// std::map orders by char_traits<char>, which compares as unsigned bytes: byte order.
nlohmann::json sorted(const nlohmann::ordered_json& value) {
  return nlohmann::json::parse(dump(value, -1));
}

}  // namespace

std::string write_compact(const nlohmann::ordered_json& value) { return dump(value, -1); }
std::string write_compact(const nlohmann::json& value) { return dump(value, -1); }

std::string write_compact_sorted(const nlohmann::json& value) { return dump(value, -1); }
std::string write_compact_sorted(const nlohmann::ordered_json& value) { return dump(sorted(value), -1); }

std::string write_pretty_sorted(const nlohmann::json& value) { return dump(value, 2); }
std::string write_pretty_sorted(const nlohmann::ordered_json& value) { return dump(sorted(value), 2); }

std::string write_text(std::string_view text) { return dump(nlohmann::json(std::string(text)), -1); }

}  // namespace pelmo::json
