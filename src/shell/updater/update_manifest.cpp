/*
 * Parses and orders semantic versions, checks RFC 3339 date-times, and turns the endpoint's status
 * and JSON reply into an Update for this build's platform keys. read_update_reply first checks the
 * whole manifest: the version, the optional notes and pub_date, and every package, whether the
 * manifest is flat or has a "platforms" object. Only then does it compare the offered version with
 * the running one. It asks for a package for this platform only when the offered version is newer.
 * update_object shapes an Update for the page, and the helpers in the anonymous namespace serve
 * only parsing and comparing.
 */
#include "shell/updater/update_manifest.hpp"

#include <algorithm>
#include <array>
#include <charconv>

namespace pelmo::shell::updater {

namespace {

bool is_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_identifier(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

// Takes digits with no leading zero ("0" alone is allowed) as a 64-bit value. A number too large
// for it makes from_chars fail, so the text is refused rather than wrapped.
std::optional<std::uint64_t> numeric_part(std::string_view s) {
  if (!is_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (error != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// Keeps empty parts: "a..b" gives "a", "", "b", and "" gives one empty part. is_identifier then
// refuses the empty part, so doubled, leading or trailing dots fail the parse.
std::vector<std::string_view> split(std::string_view s, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t at = s.find(separator, start);
    parts.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

// Numeric identifiers sort below alphanumeric ones and by value among themselves; the rest in ASCII order.
int compare_identifier(std::string_view a, std::string_view b) {
  // Leading zeros are stripped so that length and then digits order by value without converting:
  // "9" < "10" because one digit is fewer than two. Equal values that differ only in zeros, such
  // as "01" and "1" (possible in build metadata), order by full length, the shorter first.
  const bool a_numeric = is_digits(a), b_numeric = is_digits(b);
  if (a_numeric && b_numeric) {
    // std::min covers an all-zero identifier such as "000": find_first_not_of gives npos, and the
    // digits become empty.
    const std::string_view a_digits = a.substr(std::min(a.find_first_not_of('0'), a.size()));
    const std::string_view b_digits = b.substr(std::min(b.find_first_not_of('0'), b.size()));
    if (a_digits.size() != b_digits.size()) return a_digits.size() < b_digits.size() ? -1 : 1;
    if (const int c = a_digits.compare(b_digits); c != 0) return c < 0 ? -1 : 1;
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
  }
  if (a_numeric != b_numeric) return a_numeric ? -1 : 1;
  const int c = a.compare(b);
  return c == 0 ? 0 : (c < 0 ? -1 : 1);
}

// Compares identifier by identifier. When one list is a prefix of the other, the shorter is
// smaller, so "rc" < "rc.1".
int compare_identifiers(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (const int c = compare_identifier(a[i], b[i]); c != 0) return c;
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

template <typename T>
int three_way(T a, T b) {
  return a == b ? 0 : (a < b ? -1 : 1);
}

// Reads two ASCII digits at `at` as a number from 0 to 99. Gives none when the text ends before
// them or either is not a digit.
std::optional<int> two_digits(std::string_view s, std::size_t at) {
  if (at + 2 > s.size() || !is_digits(s.substr(at, 2))) return std::nullopt;
  return (s[at] - '0') * 10 + (s[at + 1] - '0');
}

std::string invalid(std::string_view why) { return "the update manifest is invalid: " + std::string(why); }

// A text member, or none when absent or null; an error when it has another type.
std::expected<std::optional<std::string>, std::string> optional_text(const nlohmann::json& object,
                                                                     const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return std::unexpected(invalid(std::string("\"") + key + "\" is not a string"));
  return std::optional<std::string>(it->get<std::string>());
}

struct Package {
  std::string url;
  std::string signature;
};

// Both members must be present, text, and non-empty. A member of the wrong type fails with its
// type error before a missing one is reported, and `where` names the platform in the message.
std::expected<Package, std::string> read_package(const nlohmann::json& object, std::string_view where) {
  auto url = optional_text(object, "url");
  if (!url) return std::unexpected(url.error());
  auto signature = optional_text(object, "signature");
  if (!signature) return std::unexpected(signature.error());
  if (!*url || url->value().empty()) return std::unexpected(invalid("missing \"url\"" + std::string(where)));
  if (!*signature || signature->value().empty()) {
    return std::unexpected(invalid("missing \"signature\"" + std::string(where)));
  }
  return Package{**url, **signature};
}

}  // namespace

std::expected<SemanticVersion, std::string> parse_semantic_version(std::string_view text) {
  const auto bad = [&] {
    std::string message = "\"";
    message.append(text).append("\" is not a semantic version");
    return std::unexpected(std::move(message));
  };
  SemanticVersion version;
  std::string_view rest = text;
  // Build metadata is cut off at the first '+' before the pre-release is looked for at the first
  // '-', so a '-' inside build metadata stays there. "1.2.3-rc.1+b-7" gives build ["b-7"],
  // pre-release ["rc", "1"] and core "1.2.3".
  if (const std::size_t plus = rest.find('+'); plus != std::string_view::npos) {
    for (const std::string_view part : split(rest.substr(plus + 1), '.')) {
      if (!is_identifier(part)) return bad();
      version.build.emplace_back(part);
    }
    rest = rest.substr(0, plus);
  }
  if (const std::size_t dash = rest.find('-'); dash != std::string_view::npos) {
    for (const std::string_view part : split(rest.substr(dash + 1), '.')) {
      // Numeric pre-release identifiers may not have leading zeros ("rc.01" fails). Build
      // identifiers may.
      if (!is_identifier(part) || (is_digits(part) && !numeric_part(part))) return bad();
      version.pre_release.emplace_back(part);
    }
    rest = rest.substr(0, dash);
  }
  const std::vector<std::string_view> core = split(rest, '.');
  if (core.size() != 3) return bad();
  const auto major = numeric_part(core[0]), minor = numeric_part(core[1]), patch = numeric_part(core[2]);
  if (!major || !minor || !patch) return bad();
  version.major = *major;
  version.minor = *minor;
  version.patch = *patch;
  return version;
}

int compare_versions(const SemanticVersion& a, const SemanticVersion& b) {
  if (const int c = three_way(a.major, b.major); c != 0) return c;
  if (const int c = three_way(a.minor, b.minor); c != 0) return c;
  if (const int c = three_way(a.patch, b.patch); c != 0) return c;
  // When only one side has a pre-release, that side is smaller, so 1.0.0-rc.1 < 1.0.0. When
  // neither has one, the code falls through, and compare_identifiers gives 0 for two empty lists.
  if (a.pre_release.empty() != b.pre_release.empty()) return a.pre_release.empty() ? 1 : -1;
  if (const int c = compare_identifiers(a.pre_release, b.pre_release); c != 0) return c;
  // Build metadata breaks any remaining tie, so two versions that differ only in it never compare
  // equal.
  return compare_identifiers(a.build, b.build);
}

// The fixed part runs 19 characters up to the seconds, and 20 is the shortest whole form, as in
// "2024-01-01T00:00:00Z". Second 60 is let through for a leap second. The day is checked against
// the month's length with Gregorian leap years: 2024-02-29 passes, while 2023-02-29 and 1900-02-29
// fail.
bool is_rfc3339_date_time(std::string_view s) {
  // YYYY-MM-DD(T|t| )HH:MM:SS[.frac](Z|z|+HH:MM|-HH:MM)
  if (s.size() < 20 || !is_digits(s.substr(0, 4)) || s[4] != '-' || s[7] != '-' || s[13] != ':' ||
      s[16] != ':') {
    return false;
  }
  if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return false;
  const int year = std::stoi(std::string(s.substr(0, 4)));
  const auto month = two_digits(s, 5), day = two_digits(s, 8);
  const auto hour = two_digits(s, 11), minute = two_digits(s, 14), second = two_digits(s, 17);
  if (!month || !day || !hour || !minute || !second) return false;
  if (*month < 1 || *month > 12 || *hour > 23 || *minute > 59 || *second > 60) return false;
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  constexpr std::array<int, 12> days = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const int month_days = days[static_cast<std::size_t>(*month - 1)] + (*month == 2 && leap ? 1 : 0);
  if (*day < 1 || *day > month_days) return false;
  // A fraction needs at least one digit and must be followed by a zone. ".5Z" passes; a lone "."
  // fails, and so does a text that ends in the fraction's digits.
  std::size_t at = 19;
  if (at < s.size() && s[at] == '.') {
    const std::size_t digits_end = s.find_first_not_of("0123456789", at + 1);
    if (digits_end == at + 1 || digits_end == std::string_view::npos) return false;
    at = digits_end;
  }
  const std::string_view zone = s.substr(at);
  if (zone == "Z" || zone == "z") return true;
  // Besides Z, only a six-character numeric offset such as "+08:00" is taken, with the hour up to
  // 23 and the minute up to 59.
  if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':') return false;
  const auto zone_hour = two_digits(zone, 1), zone_minute = two_digits(zone, 4);
  return zone_hour && zone_minute && *zone_hour <= 23 && *zone_minute <= 59;
}

std::span<const std::string_view> platform_keys() {
#ifdef _WIN32
  // The program is installed by an NSIS installer on 64-bit x86 Windows.
  static constexpr std::array<std::string_view, 2> keys = {"windows-x86_64-nsis", "windows-x86_64"};
#else
  // The Linux build's package is the program itself.
  static constexpr std::array<std::string_view, 1> keys = {"linux-x86_64"};
#endif
  // The arrays have static storage, so the returned span stays valid after the return.
  return keys;
}

std::expected<std::optional<Update>, std::string> read_update_reply(int status, std::string_view body,
                                                                    std::string_view current_version,
                                                                    std::span<const std::string_view> keys) {
  // A 204 status means no update. It skips the body entirely, even an empty or non-JSON one.
  if (status == 204) return std::optional<Update>();
  if (status < 200 || status > 299) {
    return std::unexpected("the update endpoint answered with HTTP status " + std::to_string(status));
  }
  // With exceptions off, parse returns a discarded value instead of throwing on bad JSON.
  nlohmann::json manifest = nlohmann::json::parse(body, nullptr, false);
  if (manifest.is_discarded()) return std::unexpected(invalid("the reply is not JSON"));
  if (!manifest.is_object()) return std::unexpected(invalid("the reply is not a JSON object"));

  auto version_text = optional_text(manifest, "version");
  if (!version_text) return std::unexpected(version_text.error());
  if (!*version_text) return std::unexpected(invalid("missing \"version\""));
  const auto offered = parse_semantic_version(**version_text);
  if (!offered) return std::unexpected(invalid("\"version\" " + offered.error()));
  auto notes = optional_text(manifest, "notes");
  if (!notes) return std::unexpected(notes.error());
  auto date = optional_text(manifest, "pub_date");
  if (!date) return std::unexpected(date.error());
  if (*date && !is_rfc3339_date_time(**date)) {
    return std::unexpected(invalid("\"pub_date\" is not an RFC 3339 date-time: " + **date));
  }

  // Every package the manifest names must be complete, whether or not this platform uses it.
  std::optional<Package> chosen;
  const auto platforms = manifest.find("platforms");
  if (platforms != manifest.end() && !platforms->is_null()) {
    if (!platforms->is_object()) return std::unexpected(invalid("\"platforms\" is not an object"));
    for (const auto& [name, entry] : platforms->items()) {
      if (!entry.is_object()) return std::unexpected(invalid("platform \"" + name + "\" is not an object"));
      if (auto package = read_package(entry, " for platform \"" + name + "\""); !package) {
        return std::unexpected(package.error());
      }
    }
    // The first of `keys` present wins. Its entry passed read_package in the loop above, so
    // dereferencing the result here cannot fail.
    for (const std::string_view key : keys) {
      if (const auto entry = platforms->find(std::string(key)); entry != platforms->end()) {
        chosen = *read_package(*entry, "");
        break;
      }
    }
  } else {
    // Without "platforms", the manifest itself carries url and signature.
    auto package = read_package(manifest, "");
    if (!package) return std::unexpected(package.error());
    chosen = std::move(*package);
  }

  const auto running = parse_semantic_version(current_version);
  if (!running) return std::unexpected("the running version " + running.error());
  // A malformed running version fails before the comparison. When nothing newer is offered, the
  // result is none, and a missing platform package is not an error.
  if (compare_versions(*offered, *running) <= 0) return std::optional<Update>();
  if (!chosen) {
    std::string names;
    for (const std::string_view key : keys) names += (names.empty() ? "" : ", ") + std::string(key);
    // The error lists the keys separated by commas, e.g. "(linux-x86_64)".
    return std::unexpected("the update manifest has no package for this platform (" + names + ")");
  }
  return std::optional<Update>(Update{
      .current_version = std::string(current_version),
      .version = **version_text,
      .date = std::move(*date),
      .body = std::move(*notes),
      .download_url = std::move(chosen->url),
      .signature = std::move(chosen->signature),
      .raw_json = std::move(manifest),
  });
}

// An absent date or body becomes JSON null. The download URL and signature are not part of the
// object.
nlohmann::json update_object(const Update& update, std::uint32_t rid) {
  nlohmann::json object = nlohmann::json::object();
  object["rid"] = rid;
  object["currentVersion"] = update.current_version;
  object["version"] = update.version;
  object["date"] = update.date ? nlohmann::json(*update.date) : nlohmann::json(nullptr);
  object["body"] = update.body ? nlohmann::json(*update.body) : nlohmann::json(nullptr);
  object["rawJson"] = update.raw_json;
  return object;
}

}  // namespace pelmo::shell::updater
