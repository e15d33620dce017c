/*
 * Reads the JSON the page sends into the input records, and writes result records back as ordered
 * JSON. Each record is read through its Description's field table: an object is matched key by
 * key, an array by position. Each field's reader handles strings, optional strings, booleans,
 * lists and nested records. Every error is a text, and invalid_type_text builds the wrong-type
 * ones from describe_value, which quotes strings and prints floats for the message. The to_json
 * overloads insert keys one by one into ordered_json, so the page receives them in the order
 * written here.
 */
#include "ipc/records.hpp"

#include <array>
#include <charconv>
#include <cstddef>
#include <span>

#include "support/text.hpp"

namespace pelmo::ipc {
namespace {

using Json = nlohmann::json;

// A text quoted as the reader shows it in "string <quoted>": backslash escapes for the quote,
// the backslash, NUL, tab, line feed and carriage return; other control characters as \u{hex}.
std::string quote_for_message(std::string_view s) {
  std::string out = "\"";
  std::size_t pos = 0;
  while (pos < s.size()) {
    // The loop relies on next_utf8 to advance pos, because nothing else here moves it.
    const auto c = text::next_utf8(s, pos);
    // A sequence that next_utf8 cannot decode is shown as U+FFFD, so the message stays valid
    // UTF-8.
    const char32_t cp = c.value_or(0xFFFD);
    switch (cp) {
      case U'"': out += "\\\""; continue;
      case U'\\': out += "\\\\"; continue;
      case U'\0': out += "\\0"; continue;
      case U'\t': out += "\\t"; continue;
      case U'\n': out += "\\n"; continue;
      case U'\r': out += "\\r"; continue;
      default: break;
    }
    if (text::is_control_character(cp)) {
      char hex[16];
      const auto end = std::to_chars(hex, hex + sizeof hex, static_cast<unsigned>(cp), 16).ptr;
      out += "\\u{";
      out.append(hex, end);
      out += "}";
    } else {
      text::append_utf8(out, cp);
    }
  }
  out += "\"";
  return out;
}

// Shortest digits that read back as the same value, in positional notation, always with a
// decimal point ("1.0", "100000000000000000000.0", "0.00000015").
std::string float_for_message(double d) {
  // Fixed format without a precision gives the shortest round-trip digits. 400 bytes holds the
  // longest such text, with about 309 integer digits near the largest double or over 320 places
  // for the smallest subnormal.
  char buf[400];
  const auto end = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed).ptr;
  std::string s(buf, end);
  // Integral values print without a point: 1.0 comes out as "1" and becomes "1.0" here.
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

// ---- field readers -------------------------------------------------------------------------

using ReadResult = std::expected<void, std::string>;

ReadResult read_into(std::string& out, const Json& v) {
  if (!v.is_string()) return std::unexpected(invalid_type_text(v, "a string"));
  out = v.get_ref<const std::string&>();
  return {};
}

// null clears the field. Any other non-string fails with the string error, so 5 reports "expected
// a string".
ReadResult read_into(std::optional<std::string>& out, const Json& v) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  std::string text;
  if (auto r = read_into(text, v); !r) return r;
  out = std::move(text);
  return {};
}

ReadResult read_into(bool& out, const Json& v) {
  if (!v.is_boolean()) return std::unexpected(invalid_type_text(v, "a boolean"));
  out = v.get<bool>();
  return {};
}

// A nested template goes back through read_record, so it too may be written as an object or an
// array.
ReadResult read_into(ScenarioInstallTemplate& out, const Json& v) {
  auto r = read_record<ScenarioInstallTemplate>(v);
  if (!r) return std::unexpected(std::move(r.error()));
  out = std::move(*r);
  return {};
}

// Lists are read element by element; the first element that does not fit decides.
template <typename T>
ReadResult read_into(std::vector<T>& out, const Json& v) {
  if (!v.is_array()) return std::unexpected(invalid_type_text(v, "a sequence"));
  // Items are built aside and moved into out only when every element reads, so a failure leaves
  // out untouched.
  std::vector<T> items;
  items.reserve(v.size());
  for (const auto& element : v) {
    // Each element starts value-initialized, so a record element read from an object keeps
    // defaults for its absent optional fields.
    T item{};
    if (auto r = read_into(item, element); !r) return r;
    items.push_back(std::move(item));
  }
  out = std::move(items);
  return {};
}

// ---- record descriptions -------------------------------------------------------------------

template <typename Record>
struct Field {
  std::string_view key;
  // Object form: an absent key keeps the field's default instead of being "missing field".
  bool optional_in_object;
  // Array form: the field may be left off the end and keeps its default.
  bool optional_in_array;
  ReadResult (*read)(Record&, const Json&);
};

// The member pointer is a template argument, so each field gets its own plain function pointer
// that fits the constexpr tables.
template <auto Member, typename Record>
ReadResult read_member(Record& record, const Json& v) {
  return read_into(record.*Member, v);
}

// Field order below is the declared order: the array form's order and the order in which
// missing fields are reported.
template <typename Record>
struct Description;

// All four fields are optional in both forms, so {} and [] both read as a record of defaults.
template <>
struct Description<CodexDesktopLaunchInput> {
  using R = CodexDesktopLaunchInput;
  static constexpr std::string_view name = "CodexDesktopLaunchInput";
  static constexpr std::array<Field<R>, 4> fields{{
      {"accessToken", true, true, &read_member<&R::accessToken, R>},
      {"relayBaseUrl", true, true, &read_member<&R::relayBaseUrl, R>},
      {"workspaceRoot", true, true, &read_member<&R::workspaceRoot, R>},
      {"restart", true, true, &read_member<&R::restart, R>},
  }};
};

// Only restart may be left out, so an array needs at least three elements.
template <>
struct Description<CodexDesktopInput> {
  using R = CodexDesktopInput;
  static constexpr std::string_view name = "CodexDesktopInput";
  static constexpr std::array<Field<R>, 4> fields{{
      {"configRoot", false, false, &read_member<&R::configRoot, R>},
      {"locale", false, false, &read_member<&R::locale, R>},
      {"workspaceRoot", false, false, &read_member<&R::workspaceRoot, R>},
      {"restart", true, true, &read_member<&R::restart, R>},
  }};
};

// Every field is required in both forms.
template <>
struct Description<CodexConfigInput> {
  using R = CodexConfigInput;
  static constexpr std::string_view name = "CodexConfigInput";
  static constexpr std::array<Field<R>, 4> fields{{
      {"configRoot", false, false, &read_member<&R::configRoot, R>},
      {"timestamp", false, false, &read_member<&R::timestamp, R>},
      {"configToml", false, false, &read_member<&R::configToml, R>},
      {"authJson", false, false, &read_member<&R::authJson, R>},
  }};
};

template <>
struct Description<ScenarioInstallTemplate> {
  using R = ScenarioInstallTemplate;
  static constexpr std::string_view name = "ScenarioInstallTemplate";
  static constexpr std::array<Field<R>, 4> fields{{
      {"id", false, false, &read_member<&R::id, R>},
      {"title", false, false, &read_member<&R::title, R>},
      {"description", false, false, &read_member<&R::description, R>},
      {"version", false, false, &read_member<&R::version, R>},
  }};
};

// scenarios may be left out and then stays an empty list; scenarioIds must be present.
template <>
struct Description<ScenarioInstallInput> {
  using R = ScenarioInstallInput;
  static constexpr std::string_view name = "ScenarioInstallInput";
  static constexpr std::array<Field<R>, 4> fields{{
      {"sourceRoot", false, false, &read_member<&R::sourceRoot, R>},
      {"targetRoot", false, false, &read_member<&R::targetRoot, R>},
      {"scenarioIds", false, false, &read_member<&R::scenarioIds, R>},
      {"scenarios", true, true, &read_member<&R::scenarios, R>},
  }};
};

template <>
struct Description<InstallerDownloadInput> {
  using R = InstallerDownloadInput;
  static constexpr std::string_view name = "InstallerDownloadInput";
  // sha256 may be absent from an object, but an array must hold it (null is fine).
  static constexpr std::array<Field<R>, 3> fields{{
      {"url", false, false, &read_member<&R::url, R>},
      {"fileName", false, false, &read_member<&R::fileName, R>},
      {"sha256", true, false, &read_member<&R::sha256, R>},
  }};
};

template <typename Record>
std::expected<Record, std::string> read_object(const Json& object) {
  constexpr auto& fields = Description<Record>::fields;
  Record record{};
  std::array<bool, fields.size()> seen{};
  // The value's objects are std::maps: iteration is in byte order of the keys.
  for (auto it = object.begin(); it != object.end(); ++it) {
    // Keys that name no field are ignored. Values are read in key byte order, so the smallest bad
    // key is reported first: {"locale":1,"configRoot":2} fails on configRoot.
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].key != it.key()) continue;
      seen[i] = true;
      if (auto r = fields[i].read(record, it.value()); !r) return std::unexpected(std::move(r.error()));
      break;
    }
  }
  // Missing fields are checked only after every present key has been read, so a bad value outranks
  // a missing field. The first missing field in declared order is the one named.
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (!seen[i] && !fields[i].optional_in_object) {
      return std::unexpected("missing field `" + std::string(fields[i].key) + "`");
    }
  }
  return record;
}

template <typename Record>
std::expected<Record, std::string> read_array(const Json& array) {
  constexpr auto& fields = Description<Record>::fields;
  Record record{};
  const std::size_t n = array.size();
  // A short array fails at the first required position past its end. Two elements for
  // CodexDesktopInput give "invalid length 2, expected struct CodexDesktopInput with 4 elements".
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i < n) {
      if (auto r = fields[i].read(record, array[i]); !r) return std::unexpected(std::move(r.error()));
    } else if (!fields[i].optional_in_array) {
      return std::unexpected("invalid length " + std::to_string(n) + ", expected struct " +
                             std::string(Description<Record>::name) + " with " + std::to_string(fields.size()) +
                             " elements");
    }
  }
  // Extra elements are reported only after every field has read well: five elements for a
  // four-field record give "invalid length 5, expected fewer elements in array".
  if (n > fields.size()) {
    return std::unexpected("invalid length " + std::to_string(n) + ", expected fewer elements in array");
  }
  return record;
}

}  // namespace

// Names the value's kind, and for scalars also its value, as it appears after "invalid type: ".
// Sequences and maps are named without their contents.
std::string describe_value(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Json::value_t::number_integer: return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
    case Json::value_t::number_unsigned: return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
    case Json::value_t::number_float: return "floating point `" + float_for_message(value.get<double>()) + "`";
    case Json::value_t::string: return "string " + quote_for_message(value.get_ref<const std::string&>());
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    case Json::value_t::binary: return "byte array";
    // A discarded value falls out of the switch and is described like null.
    case Json::value_t::discarded: break;
  }
  return "null";
}

// A number where a string belongs gives "invalid type: integer `5`, expected a string".
std::string invalid_type_text(const Json& value, std::string_view expected) {
  return "invalid type: " + describe_value(value) + ", expected " + std::string(expected);
}

template <typename Record>
std::expected<Record, std::string> read_record(const Json& value) {
  // Only objects and arrays are accepted. A string "x" gives "invalid type: string "x", expected
  // struct CodexConfigInput".
  if (value.is_object()) return read_object<Record>(value);
  if (value.is_array()) return read_array<Record>(value);
  return std::unexpected(invalid_type_text(value, "struct " + std::string(Description<Record>::name)));
}

// read_record is defined only in this file, so code elsewhere can use it just for these six
// records.
template std::expected<CodexDesktopLaunchInput, std::string> read_record<CodexDesktopLaunchInput>(const Json&);
template std::expected<CodexDesktopInput, std::string> read_record<CodexDesktopInput>(const Json&);
template std::expected<CodexConfigInput, std::string> read_record<CodexConfigInput>(const Json&);
template std::expected<ScenarioInstallTemplate, std::string> read_record<ScenarioInstallTemplate>(const Json&);
template std::expected<ScenarioInstallInput, std::string> read_record<ScenarioInstallInput>(const Json&);
template std::expected<InstallerDownloadInput, std::string> read_record<InstallerDownloadInput>(const Json&);

// ---- result records ------------------------------------------------------------------------

namespace {

using Ordered = nlohmann::ordered_json;

template <typename T>
Ordered optional_value(const std::optional<T>& v) {
  // An empty optional becomes JSON null instead of dropping the key, so the result object keeps
  // the same keys either way.
  return v ? Ordered(*v) : Ordered(nullptr);
}

}  // namespace

Ordered to_json(const CodexInstallation& r) {
  // ordered_json keeps insertion order, so the keys appear as installed, path, platform.
  Ordered j = Ordered::object();
  j["installed"] = r.installed;
  j["path"] = optional_value(r.path);
  j["platform"] = r.platform;
  return j;
}

Ordered to_json(const ConfigProxyStatus& r) {
  Ordered j = Ordered::object();
  j["enabled"] = r.enabled;
  j["allowedHosts"] = r.allowedHosts;
  j["blockedHosts"] = r.blockedHosts;
  j["bytesProxied"] = r.bytesProxied;
  j["closedReason"] = r.closedReason;
  return j;
}

Ordered to_json(const CodexDesktopLaunchResult& r) {
  Ordered j = Ordered::object();
  j["launched"] = to_json(r.launched);
  j["configProxy"] = to_json(r.configProxy);
  return j;
}

Ordered to_json(const CodexDesktopResult& r) {
  Ordered j = Ordered::object();
  j["configRoot"] = r.configRoot;
  j["locale"] = r.locale;
  j["workspaceRoot"] = r.workspaceRoot;
  j["desktopCacheSeeded"] = r.desktopCacheSeeded;
  // A result without a launch writes launched as null.
  j["launched"] = r.launched ? to_json(*r.launched) : Ordered(nullptr);
  return j;
}

Ordered to_json(const CodexConfigCheckResult& r) {
  Ordered j = Ordered::object();
  j["configRoot"] = r.configRoot;
  j["matches"] = r.matches;
  return j;
}

Ordered to_json(const CodexConfigInitResult& r) {
  Ordered j = Ordered::object();
  j["configRoot"] = r.configRoot;
  j["backupCreated"] = r.backupCreated;
  return j;
}

Ordered to_json(const ScenarioInstallResult& r) {
  Ordered j = Ordered::object();
  // Setting an empty array first makes installedIds [] when no ids are installed.
  j["installedIds"] = Ordered::array();
  for (const auto& id : r.installedIds) j["installedIds"].push_back(id);
  return j;
}

Ordered to_json(const OpenedInstaller& r) {
  Ordered j = Ordered::object();
  j["path"] = r.path;
  return j;
}

Ordered to_json(const DownloadedInstaller& r) {
  Ordered j = Ordered::object();
  j["path"] = r.path;
  j["sha256"] = r.sha256;
  return j;
}

Ordered to_json(const DownloadProgress& r) {
  Ordered j = Ordered::object();
  j["fileName"] = r.fileName;
  j["phase"] = r.phase;
  j["downloadedBytes"] = r.downloadedBytes;
  j["totalBytes"] = optional_value(r.totalBytes);
  j["percent"] = optional_value(r.percent);
  j["bytesPerSecond"] = optional_value(r.bytesPerSecond);
  return j;
}

}  // namespace pelmo::ipc
