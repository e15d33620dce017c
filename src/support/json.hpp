// The one JSON writer of the program, in its three forms.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace pelmo::json {

// Compact, members in the value's own order (records are ordered_json), escapes exactly:
// \" \\ \b \t \n \f \r, other controls as \u00xx, everything else (U+007F, "/", non-ASCII) as itself.
// A text that is not valid UTF-8 has each invalid byte written as U+FFFD.
std::string write_compact(const nlohmann::ordered_json& value);
std::string write_compact(const nlohmann::json& value);

// Compact with every object's keys in byte order (scenario manifests).
std::string write_compact_sorted(const nlohmann::json& value);
std::string write_compact_sorted(const nlohmann::ordered_json& value);

// Two-space indentation, every object's keys in byte order, no final line break (auth.json).
std::string write_pretty_sorted(const nlohmann::json& value);
std::string write_pretty_sorted(const nlohmann::ordered_json& value);

// A text as one JSON text value ("a\"b" for a"b).
std::string write_text(std::string_view text);

}  // namespace pelmo::json
