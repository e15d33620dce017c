// Format-keeping edits of a TOML text: toml++ parses and validates, and the edits work on the
// original text, so every byte outside an edited span stays as the user wrote it (comments,
// blank lines, order, quoting, line endings).
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <toml++/toml.h>

namespace pelmo::toml_edit {

using KeyPath = std::vector<std::string>;

// Parses a whole document. The error names the line and the column and shows the offending line
// with a caret under the column.
std::expected<toml::table, std::string> parse(std::string_view text);

// A TOML string literal for `value` (basic string; escapes the quote, the backslash and controls).
std::string quote_string(std::string_view value);

class Document {
 public:
  // An empty document.
  Document() = default;

  // Fails with the parse error text of `parse` when the text is not a TOML document.
  static std::expected<Document, std::string> from_text(std::string text);

  const std::string& text() const { return text_; }

  // Makes every table along `path` a table: a value that is anything else (a plain value, an
  // inline table, an array of tables) is removed with what it held; a missing table is added
  // as a new table at the end of the document.
  void ensure_table(const KeyPath& path);

  // Sets `key` in the table at `table` (which ensure_table made a table; empty for the top level)
  // to a string. An existing key keeps its place; a new one goes to the end of its table, and a
  // new top-level key before the first table header.
  void set_string(const KeyPath& table, const std::string& key, std::string_view value);

 private:
  explicit Document(std::string text) : text_(std::move(text)) {}

  std::string newline() const;
  void remove_under(const KeyPath& path);
  void insert_key(const KeyPath& table, const std::string& key, std::string_view value);
  void append_table(const KeyPath& path, std::string_view body);

  std::string text_;
};

}  // namespace pelmo::toml_edit
