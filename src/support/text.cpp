/*
 * Decodes, checks, trims and converts UTF-8 and UTF-16 text, and turns file system paths into
 * text. Everything rests on decode_at, which reads one UTF-8 sequence or its longest valid prefix.
 * next_utf8 builds on it to step one character at a time. Invalid input becomes U+FFFD where text
 * is produced, while trim keeps invalid bytes in place.
 */
#include "support/text.hpp"

namespace pelmo::text {
namespace {

// Written for every byte sequence or unpaired surrogate that cannot be decoded.
constexpr char32_t replacement = 0xFFFD;

// Length of the maximal valid prefix of a UTF-8 sequence starting at `pos` (1 to 4), with
// the decoded value when the whole sequence is valid. Follows the Unicode "maximal subpart"
// practice, so "\xE2\x82" counts as one invalid subsequence, not two.
struct Decoded {
  std::size_t length;
  std::optional<char32_t> value;
};

// The lead byte sets how many continuation bytes follow and the range allowed for the first one
// (lo..hi); later ones must be 80..BF.
Decoded decode_at(std::string_view s, std::size_t pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = byte(pos);
  if (b0 < 0x80) return {1, b0};
  std::size_t need = 0;
  char32_t value = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    value = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    value = b0 & 0x0F;
    // E0 needs A0 or more (E0 80 would be an overlong form); ED allows at most 9F, which keeps out
    // the surrogates U+D800..U+DFFF.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    value = b0 & 0x07;
    // F0 needs 90 or more (no overlong four-byte forms); F4 allows at most 8F, which caps values
    // at U+10FFFF.
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    // Continuation bytes 80..BF, the overlong leads C0 and C1, and F5..FF never start a sequence.
    return {1, std::nullopt};
  }
  std::size_t i = pos + 1;
  for (std::size_t k = 0; k < need; ++k, ++i) {
    // A truncated sequence reports the bytes read so far, e.g. "\xE2\x82" at the end gives length
    // 2 with no value.
    if (i >= s.size()) return {i - pos, std::nullopt};
    const unsigned char b = byte(i);
    const unsigned char min = k == 0 ? lo : 0x80;
    const unsigned char max = k == 0 ? hi : 0xBF;
    if (b < min || b > max) return {i - pos, std::nullopt};
    value = (value << 6) | (b & 0x3F);
  }
  return {need + 1, value};
}

bool is_high_surrogate(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool is_low_surrogate(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

template <bool Lossy>
std::optional<std::string> utf16_to_utf8(std::u16string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    const char16_t u = in[i];
    // A pair such as D83D DE00 combines to 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
    if (is_high_surrogate(u) && i + 1 < in.size() && is_low_surrogate(in[i + 1])) {
      append_utf8(out, 0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(in[i + 1]) - 0xDC00));
      ++i;
    } else if (is_high_surrogate(u) || is_low_surrogate(u)) {
      // The strict form gives up on the first unpaired surrogate.
      if constexpr (!Lossy) return std::nullopt;
      append_utf8(out, replacement);
    } else {
      append_utf8(out, u);
    }
  }
  return out;
}

}  // namespace

bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool is_control_character(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

std::optional<char32_t> next_utf8(std::string_view s, std::size_t& pos) {
  const Decoded d = decode_at(s, pos);
  // An invalid sequence advances only one byte here, unlike decode_utf8_lossy, which skips the
  // whole invalid subpart.
  pos += d.value ? d.length : 1;
  return d.value;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string_view trim(std::string_view s) {
  // Leading: decode forward while the characters are white space.
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t next = begin;
    const auto c = next_utf8(s, next);
    if (!c || !is_unicode_white_space(*c)) break;
    begin = next;
  }
  // Trailing: step back over continuation bytes to the start of the last character.
  std::size_t end = s.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && end - start < 4) --start;
    std::size_t next = start;
    const auto c = next_utf8(s, next);
    // Stops unless the bytes from start decode to exactly one white-space character ending at end,
    // so stray or invalid bytes at the end stay.
    if (!c || next != end || !is_unicode_white_space(*c)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

bool is_valid_utf8(std::string_view s) {
  for (std::size_t pos = 0; pos < s.size();) {
    if (!next_utf8(s, pos)) return false;
  }
  return true;
}

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t pos = 0; pos < bytes.size();) {
    const Decoded d = decode_at(bytes, pos);
    if (d.value) {
      // Valid sequences are copied byte for byte.
      out.append(bytes.substr(pos, d.length));
    } else {
      append_utf8(out, replacement);
    }
    // Advancing by the full invalid length gives one U+FFFD per maximal subpart: "\xE2\x82" yields
    // one, not two.
    pos += d.length;
  }
  return out;
}

std::string path_text(const std::filesystem::path& path) {
#ifdef _WIN32
  const std::wstring& native = path.native();
  // On Windows wchar_t holds UTF-16 code units, so the native string is read as char16_t.
  return from_utf16_lossy(std::u16string_view(reinterpret_cast<const char16_t*>(native.data()), native.size()));
#else
  return decode_utf8_lossy(path.native());
#endif
}

std::optional<std::string> path_unicode_text(const std::filesystem::path& path) {
#ifdef _WIN32
  const std::wstring& native = path.native();
  return from_utf16(std::u16string_view(reinterpret_cast<const char16_t*>(native.data()), native.size()));
#else
  // On other systems the native path is raw bytes, returned only when they are valid UTF-8.
  if (!is_valid_utf8(path.native())) return std::nullopt;
  return path.native();
#endif
}

std::filesystem::path path_from_utf8(std::string_view utf8) {
#ifdef _WIN32
  const std::u16string units = to_utf16(utf8);
  return std::filesystem::path(std::wstring(units.begin(), units.end()));
#else
  return std::filesystem::path(std::string(utf8));
#endif
}

std::size_t utf16_length(std::string_view utf8) {
  std::size_t units = 0;
  for (std::size_t pos = 0; pos < utf8.size();) {
    const auto c = next_utf8(utf8, pos);
    // Characters from U+10000 up take a surrogate pair: "a😀" counts 3 units.
    units += c && *c >= 0x10000 ? 2 : 1;
  }
  return units;
}

std::u16string to_utf16(std::string_view utf8) {
  std::u16string out;
  out.reserve(utf8.size());
  for (std::size_t pos = 0; pos < utf8.size();) {
    // Each invalid byte becomes its own U+FFFD, as in next_utf8.
    const char32_t c = next_utf8(utf8, pos).value_or(replacement);
    if (c >= 0x10000) {
      out += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
      out += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
  }
  return out;
}

std::optional<std::string> from_utf16(std::u16string_view utf16) { return utf16_to_utf8<false>(utf16); }

// The lossy conversion never returns none, so the dereference always has a value.
std::string from_utf16_lossy(std::u16string_view utf16) { return *utf16_to_utf8<true>(utf16); }

}  // namespace pelmo::text
