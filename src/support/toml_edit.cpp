#include "support/toml_edit.hpp"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <sstream>
#include <utility>

#include "support/text.hpp"

namespace pelmo::toml_edit {
namespace {

// One statement of a document that toml++ has already accepted: a table header, an
// array-of-tables header, or a key/value pair with its full path (header path + dotted key).
struct Statement {
  enum class Kind { table, array_table, key_value };
  Kind kind = Kind::key_value;
  KeyPath path;
  std::size_t header_length = 0;  // key/value: how many components of `path` come from the header
  std::size_t section = 0;        // index of the header statement that opens the section (npos: top level)
  std::size_t begin = 0;          // start of the statement's first line
  std::size_t end = 0;            // after the line break that ends it (or the end of the text)
  std::size_t value_begin = 0;
  std::size_t value_end = 0;
};

constexpr std::size_t top_level = static_cast<std::size_t>(-1);

bool is_bare_key_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

bool starts_with(const KeyPath& path, const KeyPath& prefix) {
  return path.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), path.begin());
}

// Walks a valid TOML text statement by statement. Validity is established by toml++ first, so
// the scanner only needs to find boundaries; it still never reads past the end.
class Scanner {
 public:
  // A byte order mark (which Windows editors like to write) is not part of the first statement.
  explicit Scanner(std::string_view text) : s_(text), pos_(text.starts_with("\xEF\xBB\xBF") ? 3 : 0) {}

  std::vector<Statement> run() {
    std::vector<Statement> out;
    std::size_t section = top_level;
    KeyPath header;
    while (pos_ < s_.size()) {
      const std::size_t line_start = pos_;
      skip_blanks();
      if (pos_ >= s_.size()) break;
      const char c = s_[pos_];
      if (c == '\n' || c == '\r' || c == '#') {
        finish_line();
        continue;
      }
      Statement st;
      st.begin = line_start;
      if (c == '[') {
        ++pos_;
        st.kind = Statement::Kind::table;
        if (peek() == '[') {
          ++pos_;
          st.kind = Statement::Kind::array_table;
        }
        st.path = key_path();
        skip_blanks();
        while (peek() == ']') ++pos_;
        finish_line();
        st.end = pos_;
        header = st.path;
        section = out.size();
        st.section = section;
        out.push_back(std::move(st));
        continue;
      }
      st.kind = Statement::Kind::key_value;
      st.path = header;
      st.header_length = header.size();
      st.section = section;
      for (auto& k : key_path()) st.path.push_back(std::move(k));
      skip_blanks();
      if (peek() == '=') ++pos_;
      skip_blanks();
      st.value_begin = pos_;
      skip_value(false);
      st.value_end = pos_;
      while (st.value_end > st.value_begin && (s_[st.value_end - 1] == ' ' || s_[st.value_end - 1] == '\t'))
        --st.value_end;
      finish_line();
      st.end = pos_;
      out.push_back(std::move(st));
    }
    return out;
  }

 private:
  char peek(std::size_t ahead = 0) const { return pos_ + ahead < s_.size() ? s_[pos_ + ahead] : '\0'; }
  bool at(std::string_view token) const { return s_.substr(pos_, token.size()) == token; }

  void skip_blanks() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t')) ++pos_;
  }

  void skip_comment() {
    if (peek() != '#') return;
    while (pos_ < s_.size() && s_[pos_] != '\n') ++pos_;
  }

  // Blanks, an optional comment and the line break.
  void finish_line() {
    skip_blanks();
    skip_comment();
    while (pos_ < s_.size() && s_[pos_] != '\n') ++pos_;  // stray '\r' of a CRLF
    if (pos_ < s_.size()) ++pos_;
  }

  // White space, line breaks and comments inside arrays and inline tables.
  void skip_space_and_comments() {
    for (;;) {
      const char c = peek();
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
        ++pos_;
      } else if (c == '#') {
        skip_comment();
      } else {
        return;
      }
    }
  }

  KeyPath key_path() {
    KeyPath path;
    for (;;) {
      skip_blanks();
      path.push_back(simple_key());
      skip_blanks();
      if (peek() != '.') return path;
      ++pos_;
    }
  }

  std::string simple_key() {
    if (peek() == '"') return basic_string();
    if (peek() == '\'') {
      const std::size_t start = ++pos_;
      while (pos_ < s_.size() && s_[pos_] != '\'') ++pos_;
      std::string key(s_.substr(start, pos_ - start));
      if (pos_ < s_.size()) ++pos_;
      return key;
    }
    const std::size_t start = pos_;
    while (pos_ < s_.size() && is_bare_key_char(s_[pos_])) ++pos_;
    return std::string(s_.substr(start, pos_ - start));
  }

  // A one-line basic string, decoded (keys may be written as quoted strings).
  std::string basic_string() {
    std::string out;
    ++pos_;
    while (pos_ < s_.size() && s_[pos_] != '"') {
      char c = s_[pos_++];
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      if (pos_ >= s_.size()) break;
      c = s_[pos_++];
      switch (c) {
        case 'b': out.push_back('\b'); break;
        case 't': out.push_back('\t'); break;
        case 'n': out.push_back('\n'); break;
        case 'f': out.push_back('\f'); break;
        case 'r': out.push_back('\r'); break;
        case 'e': out.push_back('\x1B'); break;
        case 'u':
        case 'U': {
          const std::size_t digits = c == 'u' ? 4 : 8;
          char32_t cp = 0;
          for (std::size_t i = 0; i < digits && pos_ < s_.size(); ++i, ++pos_) {
            const char h = s_[pos_];
            const unsigned v = h >= '0' && h <= '9' ? unsigned(h - '0')
                               : h >= 'a' && h <= 'f' ? unsigned(h - 'a' + 10)
                                                      : unsigned(h - 'A' + 10);
            cp = (cp << 4) | v;
          }
          text::append_utf8(out, cp);
          break;
        }
        default: out.push_back(c); break;
      }
    }
    if (pos_ < s_.size()) ++pos_;
    return out;
  }

  // Skips a delimited multi-line string whose content may end with up to two extra quotes.
  void skip_multiline(char quote, bool escapes) {
    pos_ += 3;
    const std::string closing(3, quote);
    while (pos_ < s_.size()) {
      if (escapes && s_[pos_] == '\\') {
        pos_ += 2;
        continue;
      }
      if (at(closing)) {
        pos_ += 3;
        for (int extra = 0; extra < 2 && peek() == quote; ++extra) ++pos_;
        return;
      }
      ++pos_;
    }
    pos_ = s_.size();
  }

  void skip_value(bool nested) {
    const char c = peek();
    if (c == '"') {
      if (at("\"\"\"")) return skip_multiline('"', true);
      ++pos_;
      while (pos_ < s_.size() && s_[pos_] != '"' && s_[pos_] != '\n') pos_ += s_[pos_] == '\\' ? 2 : 1;
      if (pos_ < s_.size()) ++pos_;
      pos_ = std::min(pos_, s_.size());
      return;
    }
    if (c == '\'') {
      if (at("'''")) return skip_multiline('\'', false);
      ++pos_;
      while (pos_ < s_.size() && s_[pos_] != '\'' && s_[pos_] != '\n') ++pos_;
      if (pos_ < s_.size()) ++pos_;
      return;
    }
    if (c == '[' || c == '{') {
      const char close = c == '[' ? ']' : '}';
      ++pos_;
      for (;;) {
        skip_space_and_comments();
        const char n = peek();
        if (n == '\0') return;
        if (n == close) {
          ++pos_;
          return;
        }
        if (n == ',') {
          ++pos_;
          continue;
        }
        if (c == '{') {
          key_path();
          skip_blanks();
          if (peek() == '=') ++pos_;
          skip_blanks();
        }
        skip_value(true);
      }
    }
    // A bare scalar: number, boolean, date-time (which may hold a space).
    while (pos_ < s_.size()) {
      const char n = s_[pos_];
      if (n == '\n' || n == '\r' || n == '#') break;
      if (nested && (n == ',' || n == ']' || n == '}')) break;
      ++pos_;
    }
  }

  std::string_view s_;
  std::size_t pos_;
};

std::string format_key(const std::string& key) {
  if (!key.empty() && std::all_of(key.begin(), key.end(), is_bare_key_char)) return key;
  return quote_string(key);
}

std::string format_path(const KeyPath& path, std::size_t from = 0) {
  std::string out;
  for (std::size_t i = from; i < path.size(); ++i) {
    if (i > from) out.push_back('.');
    out += format_key(path[i]);
  }
  return out;
}

// The line `line` (1-based) of the text, without its line break.
std::string_view line_of(std::string_view text, std::size_t line) {
  std::size_t start = 0;
  for (std::size_t n = 1; n < line; ++n) {
    const std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) return {};
    start = nl + 1;
  }
  std::size_t end = text.find('\n', start);
  if (end == std::string_view::npos) end = text.size();
  if (end > start && text[end - 1] == '\r') --end;
  return text.substr(start, end - start);
}

std::string format_parse_error(std::string_view text, const toml::parse_error& error) {
  const auto line = static_cast<std::size_t>(error.source().begin.line);
  const auto column = static_cast<std::size_t>(error.source().begin.column);
  const std::string number = std::to_string(line);
  const std::string gutter(number.size(), ' ');
  const std::string_view source_line = line_of(text, line);
  // The caret sits under the column'th character; tabs are kept so it lines up.
  std::string pad;
  std::size_t pos = 0;
  for (std::size_t n = 1; n < column && pos < source_line.size(); ++n) {
    const char c = source_line[pos];
    pad.push_back(c == '\t' ? '\t' : ' ');
    (void)text::next_utf8(source_line, pos);
  }
  std::ostringstream out;
  out << "TOML parse error at line " << line << ", column " << column << '\n'
      << gutter << " |\n"
      << number << " | " << source_line << '\n'
      << gutter << " | " << pad << "^\n"
      << error.description();
  return out.str();
}

}  // namespace

std::expected<toml::table, std::string> parse(std::string_view text) {
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& error) {
    return std::unexpected(format_parse_error(text, error));
  }
}

std::string quote_string(std::string_view value) {
  std::string out = "\"";
  for (const char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(c));
          out += buf;
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
  return out;
}

std::expected<Document, std::string> Document::from_text(std::string text) {
  if (auto parsed = parse(text); !parsed) return std::unexpected(std::move(parsed.error()));
  return Document(std::move(text));
}

std::string Document::newline() const {
  const std::size_t nl = text_.find('\n');
  return nl != std::string::npos && nl > 0 && text_[nl - 1] == '\r' ? "\r\n" : "\n";
}

namespace {

enum class Kind { missing, table, other };

Kind kind_at(const std::vector<Statement>& statements, const KeyPath& path) {
  bool below = false;
  for (const auto& st : statements) {
    if (st.path == path) {
      if (st.kind == Statement::Kind::table) return Kind::table;
      return Kind::other;  // a plain value, an inline table, an array, or an array of tables
    }
    if (starts_with(st.path, path)) below = true;
  }
  return below ? Kind::table : Kind::missing;
}

// End of a section's own content: after its last statement (trailing comments and blank lines
// before the next header are left to what follows).
std::size_t section_content_end(const std::vector<Statement>& statements, std::size_t header) {
  std::size_t end = statements[header].end;
  for (std::size_t i = header + 1; i < statements.size() && statements[i].kind == Statement::Kind::key_value; ++i)
    end = statements[i].end;
  return end;
}

}  // namespace

void Document::remove_under(const KeyPath& path) {
  const auto statements = Scanner(text_).run();
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  for (std::size_t i = 0; i < statements.size(); ++i) {
    const auto& st = statements[i];
    if (!starts_with(st.path, path)) continue;
    if (st.kind == Statement::Kind::key_value)
      spans.emplace_back(st.begin, st.end);
    else
      spans.emplace_back(st.begin, section_content_end(statements, i));
  }
  std::sort(spans.begin(), spans.end());
  std::string out;
  std::size_t pos = 0;
  for (const auto& [begin, end] : spans) {
    if (end <= pos) continue;
    out.append(text_, pos, std::max(begin, pos) - pos);
    pos = end;
  }
  out.append(text_, pos);
  text_ = std::move(out);
}

void Document::append_table(const KeyPath& path, std::string_view body) {
  const std::string nl = newline();
  if (!text_.empty()) {
    if (text_.back() != '\n') text_ += nl;
    text_ += nl;
  }
  text_ += "[" + format_path(path) + "]" + nl;
  text_ += body;
}

void Document::ensure_table(const KeyPath& path) {
  for (std::size_t n = 1; n <= path.size(); ++n) {
    const KeyPath prefix(path.begin(), path.begin() + static_cast<std::ptrdiff_t>(n));
    const auto kind = kind_at(Scanner(text_).run(), prefix);
    if (kind == Kind::other) remove_under(prefix);
    if (kind != Kind::table) {
      // Adding the whole path as one header creates the missing parents implicitly.
      append_table(path, {});
      return;
    }
  }
}

void Document::set_string(const KeyPath& table, const std::string& key, std::string_view value) {
  KeyPath target = table;
  target.push_back(key);
  auto statements = Scanner(text_).run();
  for (const auto& st : statements) {
    if (st.kind == Statement::Kind::key_value && st.path == target) {
      text_.replace(st.value_begin, st.value_end - st.value_begin, quote_string(value));
      return;
    }
  }
  // The key holds a table (a header or dotted keys below it): it goes, and the string is added.
  if (kind_at(statements, target) != Kind::missing) remove_under(target);
  insert_key(table, key, value);
}

void Document::insert_key(const KeyPath& table, const std::string& key, std::string_view value) {
  const std::string nl = newline();
  const auto statements = Scanner(text_).run();
  const auto line = [&](const std::string& indent, const KeyPath& full, std::size_t from) {
    return indent + format_path(full, from) + " = " + quote_string(value) + nl;
  };
  KeyPath target = table;
  target.push_back(key);

  // Inserts after a statement, taking over its indentation when it is a key/value line.
  const auto insert_after = [&](const Statement& st, std::size_t from) {
    std::string indent;
    if (st.kind == Statement::Kind::key_value) {
      for (std::size_t i = st.begin; i < text_.size() && (text_[i] == ' ' || text_[i] == '\t'); ++i)
        indent.push_back(text_[i]);
    }
    std::string piece = line(indent, target, from);
    if (st.end == text_.size() && (text_.empty() || text_.back() != '\n')) piece = nl + piece;
    text_.insert(st.end, piece);
  };

  if (table.empty()) {
    const Statement* last = nullptr;
    const Statement* first_header = nullptr;
    for (const auto& st : statements) {
      if (st.kind != Statement::Kind::key_value) {
        first_header = &st;
        break;
      }
      last = &st;
    }
    if (last != nullptr) return insert_after(*last, 0);
    if (first_header == nullptr) {
      if (!text_.empty() && text_.back() != '\n') text_ += nl;
      text_ += line({}, target, 0);
      return;
    }
    // Before the first header and the comment lines directly above it.
    std::size_t at = first_header->begin;
    while (at > 0) {
      const std::size_t nl_before = at >= 2 ? text_.rfind('\n', at - 2) : std::string::npos;
      const std::size_t prev_begin = nl_before == std::string::npos ? 0 : nl_before + 1;
      const auto trimmed = text::trim(std::string_view(text_).substr(prev_begin, at - prev_begin));
      if (trimmed.empty() || trimmed.front() != '#') break;
      at = prev_begin;
    }
    text_.insert(at, line({}, target, 0) + nl);
    return;
  }

  // A table with its own header: after the last statement of its section.
  for (std::size_t i = 0; i < statements.size(); ++i) {
    if (statements[i].kind == Statement::Kind::table && statements[i].path == table) {
      std::size_t last = i;
      for (std::size_t j = i + 1; j < statements.size() && statements[j].kind == Statement::Kind::key_value; ++j)
        last = j;
      return insert_after(statements[last], table.size());
    }
  }

  // A table made by dotted keys: another dotted key after the last one that reaches into it.
  const Statement* last_dotted = nullptr;
  for (const auto& st : statements) {
    if (st.kind == Statement::Kind::key_value && st.header_length < table.size() && st.path.size() > table.size() &&
        starts_with(st.path, table))
      last_dotted = &st;
  }
  if (last_dotted != nullptr) return insert_after(*last_dotted, last_dotted->header_length);

  // Only created implicitly by a deeper header, or not there at all: a header of its own.
  append_table(table, line({}, target, table.size()));
}

}  // namespace pelmo::toml_edit
