#pragma once

// The TOML documents of the configuration files: a parser that keeps, for every value,
// the byte range of its text (so that a failure can quote the line and put carets under
// the value), the reading helpers the configuration records are built from, and the
// writer that lays a record out as sections.
//
// Integers and floats keep their text until a field reads them: a count may be any
// unsigned 64-bit value, beyond the signed range of TOML integers, and a number too large
// for any conversion fails only when something reads it (or walks the key it sits under).
// A datetime is kept as its text.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brel_revision::util::toml_doc {

// Byte range [begin, end) of a value's text in its document.
struct Span {
  std::size_t begin = 0;
  std::size_t end = 0;
};

struct Entry;

struct Value {
  enum class Kind : std::uint8_t { String, Integer, Float, Boolean, Datetime, Array, Table };
  // How a table or array came to be; the parser's rules for reopening it depend on it.
  enum class Origin : std::uint8_t { Literal, Implicit, Header, Dotted, ArrayOfTables };

  Kind kind = Kind::Table;
  Origin origin = Origin::Literal;
  Span span;
  std::string text;            // string content, number or datetime text
  bool boolean = false;
  std::vector<Value> items;    // array elements, in document order
  std::vector<Entry> entries;  // table entries, in ascending byte order of their keys

  const Value* find(std::string_view key) const;
};

struct Entry {
  std::string key;
  Value value;
};

// A failure of parsing or of reading a record: the message, the span of the offending
// value, the keys leading to it (outermost first) and the document's text.
struct ReadError {
  std::string message;
  std::optional<Span> span;
  std::vector<std::string> path;
  std::string document;

  // "TOML parse error at line L, column C", the line with its number, carets under the
  // span and the message, each line ending with a line feed; without a span (or without
  // the document) the message and, when there is a key path, "in `a.b`".
  std::string render() const;
};

template <typename T>
using ReadResult = std::expected<T, ReadError>;

// Parses a whole document (valid UTF-8) into its root table.
ReadResult<Value> parse(std::string_view text);

// ---------------------------------------------------------------------------------------
// Reading records. Every reader returns a ReadError without the document; the document
// entry point (read_document) sets it.

// The key under which a datetime shows itself when read as a table or map; no record
// declares it.
inline constexpr std::string_view kDatetimeKey = "$__brel_private_datetime";

ReadError error_at(const Value& value, std::string message);
// "invalid type: {found}, expected {expected}" placed at the value.
ReadError invalid_type(const Value& value, std::string_view expected);

ReadResult<std::string> read_string(const Value& value);
ReadResult<bool> read_bool(const Value& value);
ReadResult<std::uint64_t> read_u64(const Value& value);
// A string of exactly 2*N hexadecimal digits holding N bytes.
ReadResult<std::vector<std::uint8_t>> read_hex(const Value& value, std::size_t bytes);
// A value that no field reads: only its numbers are converted, so that one no
// conversion holds still fails.
ReadResult<void> walk_skipped(const Value& value);
// An enumeration: a variant name as a string, or a table with one entry naming it.
ReadResult<std::size_t> read_variant(const Value& value, std::span<const std::string_view> names);

// One field of a record: its key, an older key also accepted, whether it must be present,
// and how to read its value.
struct Field {
  std::string_view key;
  std::string_view alias;
  bool required = false;
  std::function<ReadResult<void>(const Value&)> read;
};

// Reads a record from a table (keys in byte order, aliases, duplicates, undeclared keys,
// required keys), from its array form (values in field order) or from a datetime (a table
// holding only the private key). With `all_default`, a short array form leaves the
// missing fields at their defaults instead of failing.
ReadResult<void> read_record(const Value& value, std::string_view name, std::span<Field> fields,
                             bool all_default = false);
// A list of records: only an array is accepted; each element read by `element`.
ReadResult<void> read_list(const Value& value, const std::function<ReadResult<void>(const Value&)>& element);
// A map from text keys to records: only a table is accepted (a datetime gives one entry
// under the private key holding the datetime's text as a string).
ReadResult<void> read_map(const Value& value,
                          const std::function<ReadResult<void>(const std::string&, const Value&)>& entry);

// Adds the key in front of the error's key path (the failure happened inside its value).
ReadError under_key(ReadError error, std::string_view key);

// Parses the text and reads the root table with `read`; a failure carries the document.
ReadResult<void> read_document(std::string_view text, const std::function<ReadResult<void>(const Value&)>& read);

// ---------------------------------------------------------------------------------------
// Writing. Lines go to the section being filled; a nested record, a map entry or a list
// element opens a new section after all earlier ones. finish() prints the sections in
// the order they were opened: the root when it holds lines, an array element always, any
// other section when it holds lines or has no sub-sections; one empty line between two.

class Writer {
 public:
  Writer();

  void line(std::string_view key, std::string_view value_text);
  void string(std::string_view key, std::string_view text) { line(key, quoted(text)); }
  void boolean(std::string_view key, bool value) { line(key, value ? "true" : "false"); }
  void integer(std::string_view key, std::uint64_t value);

  // Opens a table section (or an array element section) under the current one; returns
  // the section to go back to with close().
  std::size_t open(std::string_view key, bool array_element = false);
  void close(std::size_t previous) { current_ = previous; }

  std::string finish() const;

  static std::string quoted(std::string_view text);
  static std::string key_text(std::string_view key);

 private:
  struct Section {
    std::vector<std::string> path;
    bool array_element = false;
    bool has_sub_sections = false;
    std::string lines;
  };
  std::vector<Section> sections_;
  std::size_t current_ = 0;
};

}  // namespace brel_revision::util::toml_doc
