/*
 * Parses URLs of the special schemes http, https, ws and wss into a `Url` and serialises them
 * back, following the URL Standard's basic parser. `parse` strips the input and hands it to
 * `Parser::run`, a state machine that reads one character per step and sometimes steps back to
 * read one again. Hosts go through `parse_host`, which gives an IPv6 literal, a domain converted
 * by libidn2, or an IPv4 address when the domain ends in a number. Every other scheme becomes an
 * opaque URL holding only its href. The setters change fields of a parsed `Url` and call
 * `serialise` to rebuild the href.
 */
#include "support/url.hpp"

#include <idn2.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>

#include "support/text.hpp"

namespace pelmo::url {
namespace {

// The error texts that every failing parse step returns through `fail`.
constexpr std::string_view kNoBase = "relative URL without a base";
constexpr std::string_view kEmptyHost = "empty host";
constexpr std::string_view kBadPort = "invalid port number";
constexpr std::string_view kBadIpv4 = "invalid IPv4 address";
constexpr std::string_view kBadIpv6 = "invalid IPv6 address";
constexpr std::string_view kBadDomainChar = "invalid domain character";
constexpr std::string_view kBadIdn = "invalid international domain name";

using Failure = std::unexpected<std::string>;
Failure fail(std::string_view message) { return Failure(std::string(message)); }

bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
bool is_hex(int c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
// Valid only after `is_hex`: a letter is lower-cased first, so 'B' and 'b' both give 11.
int hex_value(int c) { return is_digit(c) ? c - '0' : (lower(static_cast<char>(c)) - 'a' + 10); }

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

// The special schemes and their default ports. file is special in the standard but not
// supported here, so it is treated like any other scheme.
std::optional<std::uint16_t> special_default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  return std::nullopt;
}

// The percent-encode sets. Each holds the ones before it, except that "`" is in the fragment set
// but not in the two query sets, and "'" only in the special-query and form sets. Controls and
// every byte from 0x7F up are in all of them.
enum class EncodeSet { c0_control, fragment, query, special_query, path, userinfo, component, form };

// The sets rely on the order of `EncodeSet`: `at_least` compares enum positions. So '?' is encoded
// in the path set and every later set, but not in the query sets. The "'" case is excluded by name
// from path, userinfo and component, even though they come after special_query.
bool in_set(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7E) return true;
  const auto at_least = [set](EncodeSet s) { return static_cast<int>(set) >= static_cast<int>(s); };
  switch (c) {
    case ' ': case '"': case '<': case '>':
      return at_least(EncodeSet::fragment);
    case '`':
      return set == EncodeSet::fragment || at_least(EncodeSet::path);
    case '#':
      return at_least(EncodeSet::query);
    case '\'':
      return at_least(EncodeSet::special_query) && set != EncodeSet::path && set != EncodeSet::userinfo &&
             set != EncodeSet::component;
    case '?': case '{': case '}':
      return at_least(EncodeSet::path);
    case '/': case ':': case ';': case '=': case '@': case '[': case '\\': case ']': case '^': case '|':
      return at_least(EncodeSet::userinfo);
    case '$': case '%': case '&': case '+': case ',':
      return at_least(EncodeSet::component);
    case '!': case '(': case ')': case '~':
      return set == EncodeSet::form;
    default:
      return false;
  }
}

// Always two upper-case hex digits, so 0x7F gives "%7F" and 0x0A gives "%0A".
void percent_encode_byte(std::string& out, unsigned char c) {
  static constexpr char digits[] = "0123456789ABCDEF";
  out += '%';
  out += digits[c >> 4];
  out += digits[c & 0xF];
}

// Works byte by byte, so a two-byte UTF-8 character outside the set's ASCII exceptions becomes two
// escapes.
void append_encoded(std::string& out, std::string_view bytes, EncodeSet set) {
  for (const char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    if (in_set(c, set)) {
      percent_encode_byte(out, c);
    } else {
      out += ch;
    }
  }
}

// Only a '%' followed by two hex digits is decoded; a lone "%" or "%4g" is copied as written.
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// ---- IPv4 ----------------------------------------------------------------------------------

// One part of an IPv4 address in decimal, octal ("0" prefix) or hexadecimal ("0x" prefix).
// Values beyond 2^32 are clamped: they fail the range checks all the same.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  // "0x" alone leaves nothing to read and gives 0; "010" is octal 8; a single "0" stays decimal.
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (const char c : s) {
    int digit = -1;
    if (radix == 16 && is_hex(c)) digit = hex_value(c);
    if (radix == 10 && is_digit(c)) digit = c - '0';
    if (radix == 8 && c >= '0' && c <= '7') digit = c - '0';
    if (digit < 0) return std::nullopt;
    // The clamp at 2^40 keeps `value * radix` from overflowing, and a clamped value is over every
    // limit `parse_ipv4` checks.
    value = std::min<std::uint64_t>(value * static_cast<unsigned>(radix) + static_cast<unsigned>(digit), 1ULL << 40);
  }
  return value;
}

// Always returns at least one part: "a..b" gives "a", "" and "b", and a trailing dot gives an
// empty last part.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = s.find('.', start);
    parts.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

// One trailing empty label is ignored, so "example.com." looks at "com" (false) and "1.2.3.4." at
// "4" (true). A last label such as "0x" also counts, because it parses as a number.
bool ends_in_a_number(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
  return parse_ipv4_number(last).has_value();
}

std::expected<std::string, std::string> parse_ipv4(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return fail(kBadIpv4);
  std::vector<std::uint64_t> numbers;
  for (const auto part : parts) {
    const auto n = parse_ipv4_number(part);
    if (!n) return fail(kBadIpv4);
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return fail(kBadIpv4);
  }
  // With n numbers, the last may use 5 - n bytes: below 2^32 for one number and below 2^8 for
  // four.
  if (numbers.back() >= (1ULL << (8 * (5 - numbers.size())))) return fail(kBadIpv4);
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    if (!out.empty()) out += '.';
    out += std::to_string((address >> shift) & 0xFF);
  }
  return out;
}

// ---- IPv6 ----------------------------------------------------------------------------------

std::expected<std::string, std::string> parse_ipv6(std::string_view in) {
  // `compress` records the piece index where "::" stood; the pieces read after it are moved to the
  // end once parsing is done.
  std::array<std::uint16_t, 8> pieces{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  const auto at = [&](std::size_t i) -> int { return i < in.size() ? static_cast<unsigned char>(in[i]) : -1; };
  // A leading ':' must be part of "::". It counts as the empty first piece, so `compress` becomes
  // 1.
  if (at(p) == ':') {
    if (at(p + 1) != ':') return fail(kBadIpv6);
    p += 2;
    compress = ++piece;
  }
  while (at(p) != -1) {
    if (piece == 8) return fail(kBadIpv6);
    if (at(p) == ':') {
      if (compress) return fail(kBadIpv6);
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0, length = 0;
    // At most four hex digits per piece; a fifth digit is then neither ':' nor the end, so parsing
    // fails below.
    while (length < 4 && is_hex(at(p))) {
      value = value * 16 + static_cast<unsigned>(hex_value(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      // An IPv4 address in the last two pieces.
      if (length == 0) return fail(kBadIpv6);
      // Rewinds over the digits just read, since they start the dotted IPv4 part. That part needs
      // two free pieces, so it may start no later than piece 6.
      p -= length;
      if (piece > 6) return fail(kBadIpv6);
      int numbers_seen = 0;
      while (at(p) != -1) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return fail(kBadIpv6);
          }
        }
        if (!is_digit(at(p))) return fail(kBadIpv6);
        while (is_digit(at(p))) {
          const int number = at(p) - '0';
          if (ipv4_piece == -1) {
            ipv4_piece = number;
          } else if (ipv4_piece == 0) {
            return fail(kBadIpv6);
          } else {
            ipv4_piece = ipv4_piece * 10 + number;
          }
          if (ipv4_piece > 255) return fail(kBadIpv6);
          ++p;
        }
        pieces[piece] = static_cast<std::uint16_t>(pieces[piece] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return fail(kBadIpv6);
      break;
    }
    if (at(p) == ':') {
      ++p;
      // A single ':' after a piece must be followed by more input, so a trailing ':' fails.
      if (at(p) == -1) return fail(kBadIpv6);
    } else if (at(p) != -1) {
      return fail(kBadIpv6);
    }
    pieces[piece++] = static_cast<std::uint16_t>(value);
  }
  // For "1::2", reading stops with pieces [1, 2, 0, …], piece 3 and compress 2. One swap moves the
  // 2 from index 2 to index 7, giving [1, 0, 0, 0, 0, 0, 0, 2].
  if (compress) {
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(pieces[piece], pieces[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return fail(kBadIpv6);
  }
  // Serialise: the first longest run of two or more zero pieces becomes "::".
  std::size_t best_start = 8, best_length = 1;
  for (std::size_t i = 0; i < 8;) {
    std::size_t j = i;
    while (j < 8 && pieces[j] == 0) ++j;
    if (j - i > best_length) {
      best_start = i;
      best_length = j - i;
    }
    i = j == i ? i + 1 : j;
  }
  std::string out = "[";
  static constexpr char digits[] = "0123456789abcdef";
  for (std::size_t i = 0; i < 8; ++i) {
    // For [1, 0, 0, 0, 0, 0, 0, 2], "1:" is written, then a ':' at index 1, and the loop jumps to
    // index 7, giving "[1::2]". A run at index 0 writes both colons itself.
    if (i == best_start) {
      out += i == 0 ? "::" : ":";
      i += best_length - 1;
      continue;
    }
    std::string hex;
    // Lower-case hex without leading zeros; a zero piece outside the compressed run prints as "0".
    for (unsigned v = pieces[i];; v >>= 4) {
      hex.insert(hex.begin(), digits[v & 0xF]);
      if (v < 16) break;
    }
    out += hex;
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

// ---- domains -------------------------------------------------------------------------------

bool is_forbidden_domain_byte(unsigned char c) {
  // Controls, space, DEL and the listed punctuation; bytes from 0x80 up are allowed here.
  if (c <= 0x20 || c == 0x7F) return true;
  switch (c) {
    case '#': case '%': case '/': case ':': case '<': case '>': case '?': case '@':
    case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// Compared without regard to case, so "XN--" also counts.
bool starts_with_ace_prefix(std::string_view label) {
  return label.size() >= 4 && ascii_lower(label.substr(0, 4)) == "xn--";
}

// One label through libidn2, or its error code.
std::expected<std::string, int> idn2_label(const std::string& label, int flags) {
  // The unique_ptr frees libidn2's output on every return path. It stays null, and nothing is
  // freed, when no output was made.
  char* converted = nullptr;
  const int rc = idn2_to_ascii_8z(label.c_str(), &converted, flags | IDN2_NFC_INPUT);
  const std::unique_ptr<char, decltype(&idn2_free)> owner(converted, &idn2_free);
  if (rc != IDN2_OK || converted == nullptr) return std::unexpected(rc);
  return std::string(converted);
}

// True when the text holds a code point of the right-to-left scripts' blocks (Hebrew, Arabic,
// Syriac, Thaana, N'Ko and their presentation forms and supplements), where the bidi rule applies.
bool has_right_to_left_block(std::string_view s) {
  // Checks the whole text, so a single right-to-left code point anywhere marks the name.
  for (std::size_t pos = 0; pos < s.size();) {
    const auto c = text::next_utf8(s, pos);
    if (!c) continue;
    if ((*c >= 0x0590 && *c <= 0x08FF) || (*c >= 0xFB1D && *c <= 0xFDFF) || (*c >= 0xFE70 && *c <= 0xFEFF) ||
        (*c >= 0x10800 && *c <= 0x10FFF) || (*c >= 0x1E800 && *c <= 0x1EFFF)) {
      return true;
    }
  }
  return false;
}

// libidn2's non-transitional mode also checks IDNA2008's list of disallowed code points, which
// refuses what UTS #46 accepts (symbols such as U+2603); its transitional mode leaves that list
// out. The two modes differ only for the deviation characters (U+00DF, U+03C2, U+200C, U+200D),
// so a label without one that only that list refuses is converted transitionally. The
// transitional mode also leaves out the bidi rule, so a name with right-to-left text is not.
std::optional<std::string> label_to_ascii(const std::string& label, bool right_to_left_name) {
  // Non-transitional conversion is tried first; its result, when there is one, is always used.
  auto converted = idn2_label(label, IDN2_NONTRANSITIONAL);
  if (converted) return std::move(*converted);
  const bool has_deviation = label.find("\xC3\x9F") != std::string::npos || label.find("\xCF\x82") != std::string::npos ||
                             label.find("\xE2\x80\x8C") != std::string::npos || label.find("\xE2\x80\x8D") != std::string::npos;
  // Only an IDN2_DISALLOWED failure is retried; any other error code refuses the label at once.
  if (converted.error() != IDN2_DISALLOWED || has_deviation || right_to_left_name) return std::nullopt;
  auto transitional = idn2_label(label, IDN2_TRANSITIONAL);
  if (!transitional) return std::nullopt;
  return std::move(*transitional);
}

// UTS #46 ToASCII, non-transitional, without the STD3 rules, hyphen checks or DNS length limits,
// as the URL Standard asks. Labels in plain ASCII need nothing but lower-casing; the others go to
// libidn2, one label at a time, because libidn2 applies the hyphen rules and length limits of
// IDNA2008 to every label of the name it is given (so a converted label still keeps them).
std::expected<std::string, std::string> domain_to_ascii(const std::string& domain) {
  // Split at the full stops that UTS #46 maps to ".": U+002E, U+3002, U+FF0E, U+FF61.
  std::vector<std::string> labels(1);
  // Empty labels are kept, so "a..b" gives three labels and a trailing full stop an empty last
  // label; they come back out as dots in `result`.
  for (std::size_t i = 0; i < domain.size();) {
    const std::string_view rest = std::string_view(domain).substr(i);
    if (rest[0] == '.') {
      labels.emplace_back();
      i += 1;
    } else if (rest.starts_with("\xE3\x80\x82") || rest.starts_with("\xEF\xBC\x8E") ||
               rest.starts_with("\xEF\xBD\xA1")) {
      labels.emplace_back();
      i += 3;
    } else {
      labels.back() += rest[0];
      i += 1;
    }
  }
  // Decided once for the whole name, so one right-to-left label turns off the transitional
  // fallback for every label.
  const bool right_to_left_name = has_right_to_left_block(domain);
  std::string result;
  for (std::size_t n = 0; n < labels.size(); ++n) {
    const std::string& label = labels[n];
    if (n > 0) result += '.';
    const bool ascii = std::all_of(label.begin(), label.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    // An ASCII label that starts with "xn--" still goes to libidn2, lower-cased, so its encoded
    // form is checked.
    if (ascii && !starts_with_ace_prefix(label)) {
      result += ascii_lower(label);
      continue;
    }
    // libidn2 reads a C string: a NUL would end the label early instead of being refused.
    if (label.find('\0') != std::string::npos) return fail(kBadDomainChar);
    auto converted = label_to_ascii(ascii ? ascii_lower(label) : label, right_to_left_name);
    if (!converted) return fail(kBadIdn);
    result += *converted;
  }
  // Reached only when every label is empty and there is just one, which happens for an empty
  // domain.
  if (result.empty()) return fail(kBadIdn);
  // Checked after decoding and conversion, so a '/' written as "%2F" in the input is refused here.
  for (const char c : result) {
    if (is_forbidden_domain_byte(static_cast<unsigned char>(c))) return fail(kBadDomainChar);
  }
  return result;
}

// The host parser for special URLs: an IPv6 literal, an IPv4 address or a domain.
std::expected<std::string, std::string> parse_host(std::string_view input) {
  // A leading '[' needs a closing ']'; the bracket contents must be a complete IPv6 address.
  if (input.starts_with('[')) {
    if (!input.ends_with(']') || input.size() < 2) return fail(kBadIpv6);
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  // Percent-decoding comes first, so "%41" reaches the conversion as 'A'. Bytes that are not valid
  // UTF-8 become replacement characters.
  const std::string domain = text::decode_utf8_lossy(percent_decode(input));
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return ascii;
  if (ends_in_a_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

// "%2e" and "%2E" both count as a dot, as do the mixed forms of "..".
bool is_single_dot(std::string_view s) { return s == "." || ascii_lower(s) == "%2e"; }
bool is_double_dot(std::string_view s) {
  const std::string l = ascii_lower(s);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

}  // namespace

// The basic URL parser, its states for special URLs.
class Parser {
 public:
  // `base` may be null; it is read while `run` works.
  Parser(std::string input, const Url* base) : in_(std::move(input)), base_(base) {}

  // A state that wants to read the current character again lowers `p_` before the loop's
  // increment. Past the end, `at` gives -1 as an end-of-input character, and that step runs once
  // before the loop stops.
  std::expected<Url, std::string> run() {
    State state = State::scheme_start;
    std::string buffer;
    bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
    for (p_ = 0;; ++p_) {
      const int c = at(p_);
      switch (state) {
        case State::scheme_start:
          if (is_alpha(c)) {
            buffer += lower(static_cast<char>(c));
            state = State::scheme;
          } else {
            state = State::no_scheme;
            --p_;
          }
          break;
        case State::scheme:
          if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
            buffer += lower(static_cast<char>(c));
          } else if (c == ':') {
            url_.scheme_ = std::move(buffer);
            buffer.clear();
            // For any other scheme the rest of the input, from the ':' on, is kept as it is in an
            // opaque URL.
            if (!special_default_port(url_.scheme_)) return opaque_url();
            url_.special_ = true;
            // With a base of the same scheme, "http:foo" can resolve relative to the base;
            // otherwise the authority must follow.
            if (base_ && base_->scheme_ == url_.scheme_) {
              state = State::special_relative_or_authority;
            } else {
              state = State::special_authority_slashes;
            }
          } else {
            buffer.clear();
            state = State::no_scheme;
            // Parsing restarts from the first character, because the loop's increment turns -1
            // into 0.
            p_ = -1;
          }
          break;
        case State::no_scheme:
          // Input without a scheme needs a special base; anything else fails.
          if (!base_ || !base_->special_) return fail(kNoBase);
          state = State::relative;
          --p_;
          break;
        case State::special_relative_or_authority:
          if (c == '/' && at(p_ + 1) == '/') {
            state = State::special_authority_ignore_slashes;
            ++p_;
          } else {
            state = State::relative;
            --p_;
          }
          break;
        case State::relative:
          url_.scheme_ = base_->scheme_;
          url_.special_ = true;
          if (c == '/' || c == '\\') {
            state = State::relative_slash;
          } else {
            copy_authority_from_base();
            url_.path_ = base_->path_;
            url_.query_ = base_->query_;
            // At the end of input, the base's path and query are kept whole. Any other character
            // drops the query and the base's last segment, so "b" against "/a/c" gives "/a/b".
            if (!enter_query_or_fragment(c, state) && c != -1) {
              url_.query_.reset();
              if (!url_.path_.empty()) url_.path_.pop_back();
              state = State::path;
              --p_;
            }
          }
          break;
        case State::relative_slash:
          if (c == '/' || c == '\\') {
            state = State::special_authority_ignore_slashes;
          } else {
            copy_authority_from_base();
            state = State::path;
            --p_;
          }
          break;
        case State::special_authority_slashes:
          state = State::special_authority_ignore_slashes;
          if (c == '/' && at(p_ + 1) == '/') {
            ++p_;
          } else {
            --p_;
          }
          break;
        case State::special_authority_ignore_slashes:
          if (c != '/' && c != '\\') {
            state = State::authority;
            --p_;
          }
          break;
        case State::authority:
          if (c == '@') {
            // A later '@' shows that the earlier one belonged to the userinfo, so it is put back
            // as "%40". The '%' of "%40" is not in the userinfo set and survives the encoding.
            if (at_sign_seen) buffer.insert(0, "%40");
            at_sign_seen = true;
            for (const char b : buffer) {
              // Only the first ':' divides username from password; later colons are encoded into
              // the password.
              if (b == ':' && !password_token_seen) {
                password_token_seen = true;
                continue;
              }
              append_encoded(password_token_seen ? url_.password_ : url_.username_, std::string_view(&b, 1),
                             EncodeSet::userinfo);
            }
            buffer.clear();
          } else if (c == -1 || c == '/' || c == '?' || c == '#' || c == '\\') {
            if (at_sign_seen && buffer.empty()) return fail(kEmptyHost);
            p_ -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
            buffer.clear();
            state = State::host;
          } else {
            buffer += static_cast<char>(c);
          }
          break;
        case State::host:
          // Inside brackets a ':' belongs to the IPv6 literal, not to the port.
          if (c == ':' && !inside_brackets) {
            if (buffer.empty()) return fail(kEmptyHost);
            if (auto error = take_host(buffer)) return std::unexpected(std::move(*error));
            state = State::port;
          } else if (c == -1 || c == '/' || c == '?' || c == '#' || c == '\\') {
            --p_;
            if (buffer.empty()) return fail(kEmptyHost);
            if (auto error = take_host(buffer)) return std::unexpected(std::move(*error));
            state = State::path_start;
          } else {
            if (c == '[') inside_brackets = true;
            if (c == ']') inside_brackets = false;
            buffer += static_cast<char>(c);
          }
          break;
        case State::port:
          if (is_digit(c)) {
            buffer += static_cast<char>(c);
          } else if (c == -1 || c == '/' || c == '?' || c == '#' || c == '\\') {
            if (!buffer.empty()) {
              std::uint32_t port = 0;
              for (const char d : buffer) {
                port = port * 10 + static_cast<std::uint32_t>(d - '0');
                if (port > 65535) return fail(kBadPort);
              }
              url_.port_ = port == special_default_port(url_.scheme_) ? std::nullopt
                                                                       : std::optional(static_cast<std::uint16_t>(port));
              buffer.clear();
            }
            state = State::path_start;
            --p_;
          } else {
            return fail(kBadPort);
          }
          break;
        case State::path_start:
          state = State::path;
          // Eats one leading slash or backslash; any other character starts the first segment.
          if (c != '/' && c != '\\') --p_;
          break;
        case State::path:
          if (c == -1 || c == '/' || c == '\\' || c == '?' || c == '#') {
            const bool slash = c == '/' || c == '\\';
            // A ".." at the end of the input, not followed by a slash, leaves an empty last
            // segment, so "/a/b/.." serialises as "/a/".
            if (is_double_dot(buffer)) {
              if (!url_.path_.empty()) url_.path_.pop_back();
              if (!slash) url_.path_.emplace_back();
            } else if (is_single_dot(buffer)) {
              if (!slash) url_.path_.emplace_back();
            } else {
              url_.path_.push_back(std::move(buffer));
            }
            buffer.clear();
            enter_query_or_fragment(c, state);
          } else {
            // Each character is encoded by reading `in_` directly; `c` is an int and may not be
            // passed as a byte view.
            append_encoded(buffer, std::string_view(&in_[static_cast<std::size_t>(p_)], 1), EncodeSet::path);
          }
          break;
        case State::query:
          // The query is gathered in `buffer` and encoded in one go, with the special-query set,
          // when '#' or the end arrives.
          if (c == '#' || c == -1) {
            append_encoded(*url_.query_, buffer, EncodeSet::special_query);
            buffer.clear();
            if (c == '#') {
              url_.fragment_ = "";
              state = State::fragment;
            }
          } else {
            buffer += static_cast<char>(c);
          }
          break;
        case State::fragment:
          // Fragment characters are encoded one at a time as they arrive.
          if (c != -1) append_encoded(*url_.fragment_, std::string_view(&in_[static_cast<std::size_t>(p_)], 1), EncodeSet::fragment);
          break;
      }
      // Stops only after the end-of-input step with `c == -1` has run, so every state gets to
      // finish its buffer.
      if (p_ >= static_cast<std::ptrdiff_t>(in_.size())) break;
    }
    url_.serialise();
    return std::move(url_);
  }

 private:
  enum class State {
    scheme_start, scheme, no_scheme, special_relative_or_authority, relative, relative_slash,
    special_authority_slashes, special_authority_ignore_slashes, authority, host, port, path_start,
    path, query, fragment
  };

  // A "?" or "#" starts the query or the fragment; true when `c` was one of them.
  bool enter_query_or_fragment(int c, State& state) {
    if (c == '?') {
      url_.query_ = "";
      state = State::query;
    } else if (c == '#') {
      url_.fragment_ = "";
      state = State::fragment;
    } else {
      return false;
    }
    return true;
  }

  // Returns the error text, or nullopt after storing the host; the buffer is cleared only on
  // success.
  std::optional<std::string> take_host(std::string& buffer) {
    auto host = parse_host(buffer);
    if (!host) return std::move(host.error());
    url_.host_ = std::move(*host);
    buffer.clear();
    return std::nullopt;
  }

  // -1 stands for any index before the start or past the end.
  int at(std::ptrdiff_t i) const {
    return i >= 0 && i < static_cast<std::ptrdiff_t>(in_.size()) ? static_cast<unsigned char>(in_[static_cast<std::size_t>(i)]) : -1;
  }

  void copy_authority_from_base() {
    url_.username_ = base_->username_;
    url_.password_ = base_->password_;
    url_.host_ = base_->host_;
    url_.port_ = base_->port_;
  }

  // A URL of a scheme this module does not parse: the scheme and the cleaned-up input.
  std::expected<Url, std::string> opaque_url() {
    url_.special_ = false;
    // `p_` is at the ':' after the scheme, so the href becomes the lower-cased scheme followed by
    // ":" and the rest of the cleaned input.
    url_.href_ = url_.scheme_ + in_.substr(static_cast<std::size_t>(p_));
    return std::move(url_);
  }

  std::string in_;
  const Url* base_;
  Url url_;
  std::ptrdiff_t p_ = 0;
};

// The view points into the Url's own storage, so it lasts only until the query is changed or the
// Url is destroyed.
std::optional<std::string_view> Url::query() const {
  if (!query_) return std::nullopt;
  return std::string_view(*query_);
}

std::optional<std::string_view> Url::fragment() const {
  if (!fragment_) return std::nullopt;
  return std::string_view(*fragment_);
}

// The userinfo and its '@' appear only when the username or password is non-empty. The port
// appears only when set, and the parser and `set_scheme` never leave it at the default.
void Url::serialise() {
  if (!special_) return;  // href_ is kept as parsed
  path_text_.clear();
  for (const auto& segment : path_) path_text_ += "/" + segment;
  if (path_text_.empty()) path_text_ = "/";
  href_ = scheme_ + "://";
  if (!username_.empty() || !password_.empty()) {
    href_ += username_;
    if (!password_.empty()) href_ += ":" + password_;
    href_ += "@";
  }
  href_ += host_;
  if (port_) href_ += ":" + std::to_string(*port_);
  // A special URL's path list is never empty once parsed; an empty one still serialises as "/".
  href_ += path_text_;
  if (query_) href_ += "?" + *query_;
  if (fragment_) href_ += "#" + *fragment_;
}

bool Url::set_scheme(std::string_view scheme) {
  // The setter reads a scheme up to the first ":"; anything after it is ignored.
  const std::string wanted = ascii_lower(scheme.substr(0, scheme.find(':')));
  // Only a special URL can move, and only to another special scheme; so "https:" is accepted,
  // while "ftp" or any scheme change on an opaque URL returns false.
  if (!special_ || !special_default_port(wanted)) return false;
  scheme_ = wanted;
  // Switching http to https while the port is 443 drops the port, since it is now the default.
  if (port_ == special_default_port(scheme_)) port_.reset();
  serialise();
  return true;
}

void Url::set_query(std::optional<std::string_view> query) {
  if (!special_) return;
  // A missing query and an empty one are treated the same: both remove the query and its "?".
  if (!query || query->empty()) {
    query_.reset();
  } else {
    // The query state percent-encodes without reading the tab and line breaks it would strip.
    std::string cleaned;
    for (const char c : *query) {
      if (c != '\t' && c != '\n' && c != '\r') cleaned += c;
    }
    query_.emplace();
    append_encoded(*query_, cleaned, EncodeSet::special_query);
  }
  serialise();
}

void Url::append_query_pairs(const QueryPairs& pairs) {
  if (!special_ || pairs.empty()) return;
  // An existing query is joined to the new pairs with '&'. For example, "a=1" plus ("b", "x y")
  // gives "a=1&b=x+y".
  std::string q = query_.value_or("");
  if (!q.empty()) q += '&';
  q += form_urlencode(pairs);
  query_ = std::move(q);
  serialise();
}

// Bytes at or below 0x20 are stripped only at the two ends; tabs and line breaks are removed
// everywhere in between.
std::expected<Url, std::string> parse(std::string_view input, const Url* base) {
  // Strip leading and trailing C0 controls and spaces, then every tab and line break; turn
  // invalid UTF-8 into U+FFFD as a text decoder would.
  std::size_t begin = 0, end = input.size();
  while (begin < end && static_cast<unsigned char>(input[begin]) <= 0x20) ++begin;
  while (end > begin && static_cast<unsigned char>(input[end - 1]) <= 0x20) --end;
  std::string cleaned;
  for (const char c : input.substr(begin, end - begin)) {
    if (c != '\t' && c != '\n' && c != '\r') cleaned += c;
  }
  // Valid input is passed on byte for byte; only invalid input is decoded again.
  if (!text::is_valid_utf8(cleaned)) cleaned = text::decode_utf8_lossy(cleaned);
  return Parser(std::move(cleaned), base).run();
}

std::string form_urlencode(const QueryPairs& pairs) {
  std::string out;
  // A space becomes '+'; other bytes of the form set are percent-encoded, so "a&b" becomes
  // "a%26b".
  const auto encode = [&out](std::string_view s) {
    for (const char ch : s) {
      const auto c = static_cast<unsigned char>(ch);
      if (c == ' ') {
        out += '+';
      } else if (in_set(c, EncodeSet::form)) {
        percent_encode_byte(out, c);
      } else {
        out += ch;
      }
    }
  };
  // Each pair gives "name=value", even when the value is empty, and pairs are joined with '&'.
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) out += '&';
    encode(name);
    out += '=';
    encode(value);
  }
  return out;
}

}  // namespace pelmo::url
