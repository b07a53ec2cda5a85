// The debug notation shared by every error and record of the library.
//
// A debug text names the type and shows every field. Four shapes:
//   record  Name { field: value, other: value }      (a record without fields: Name)
//   tuple   Name(value, value)
//   unit    Name
//   list    [value, value]
// Texts print quoted with escapes, integers in decimal, booleans as true/false, an absent
// optional value as None and a present one as Some(value). In the alternate (multi-line)
// form every field or value stands on its own line, indented by four spaces and followed
// by ",", and the closing bracket stands on its own line.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <fmt/core.h>

namespace brel_error_set::debug {

// Appends `text` in double quotes: a backslash before '"' and '\\', \n \r \t \0 for those
// characters and \u{hex} for every other control character. Other bytes are written as
// they are (the text is UTF-8).
void quoted(std::string& out, std::string_view text);

// Appends the bytes as lower-case hexadecimal digits, high nibble first, in byte order.
void hex(std::string& out, std::span<const std::uint8_t> bytes);
std::string hex(std::span<const std::uint8_t> bytes);

// Appends a value written in alternate form, indenting every line after the first by
// four spaces (the value sits inside an enclosing alternate record, tuple or list).
void append_indented(std::string& out, std::string_view value);

// Writes one value. The writer is called as write(out, alternate).
template <class W>
concept ValueWriter = requires(const W& w, std::string& out) { w(out, true); };

// A record in the making: Record(out, alt, "Name").field("a", writer).finish().
class Record {
 public:
  Record(std::string& out, bool alternate, std::string_view name) : out_(out), alt_(alternate) {
    out_ += name;
  }
  template <ValueWriter W>
  Record& field(std::string_view name, const W& write) {
    if (alt_) {
      out_ += first_ ? " {\n" : "";
      std::string value;
      write(value, true);
      out_ += "    ";
      out_ += name;
      out_ += ": ";
      append_indented(out_, value);
      out_ += ",\n";
    } else {
      out_ += first_ ? " { " : ", ";
      out_ += name;
      out_ += ": ";
      write(out_, false);
    }
    first_ = false;
    return *this;
  }
  // Shorthands for the common field kinds.
  Record& text(std::string_view name, std::string_view value) {
    return field(name, [&](std::string& o, bool) { quoted(o, value); });
  }
  Record& number(std::string_view name, std::uint64_t value) {
    return field(name, [&](std::string& o, bool) { fmt::format_to(std::back_inserter(o), "{}", value); });
  }
  Record& signed_number(std::string_view name, std::int64_t value) {
    return field(name, [&](std::string& o, bool) { fmt::format_to(std::back_inserter(o), "{}", value); });
  }
  Record& boolean(std::string_view name, bool value) {
    return field(name, [&](std::string& o, bool) { o += value ? "true" : "false"; });
  }
  // A field whose value is already text in its final form (hexadecimal ids, names).
  Record& raw(std::string_view name, std::string_view value) {
    return field(name, [&](std::string& o, bool) { o += value; });
  }
  void finish() {
    if (first_) return;
    out_ += alt_ ? "}" : " }";
  }

 private:
  std::string& out_;
  bool alt_;
  bool first_ = true;
};

// A tuple (or, with an empty name, a list's elements inside "(" ")") in the making.
class Tuple {
 public:
  Tuple(std::string& out, bool alternate, std::string_view name) : out_(out), alt_(alternate) {
    out_ += name;
    out_ += alt_ ? "(\n" : "(";
  }
  template <ValueWriter W>
  Tuple& value(const W& write) {
    if (alt_) {
      std::string v;
      write(v, true);
      out_ += "    ";
      append_indented(out_, v);
      out_ += ",\n";
    } else {
      if (!first_) out_ += ", ";
      write(out_, false);
    }
    first_ = false;
    return *this;
  }
  Tuple& text(std::string_view v) {
    return value([&](std::string& o, bool) { quoted(o, v); });
  }
  Tuple& raw(std::string_view v) {
    return value([&](std::string& o, bool) { o += v; });
  }
  void finish() { out_ += ")"; }

 private:
  std::string& out_;
  bool alt_;
  bool first_ = true;
};

// A list in the making: List(out, alt).value(writer)...finish().
class List {
 public:
  List(std::string& out, bool alternate) : out_(out), alt_(alternate) { out_ += "["; }
  template <ValueWriter W>
  List& value(const W& write) {
    if (alt_) {
      if (first_) out_ += "\n";
      std::string v;
      write(v, true);
      out_ += "    ";
      append_indented(out_, v);
      out_ += ",\n";
    } else {
      if (!first_) out_ += ", ";
      write(out_, false);
    }
    first_ = false;
    return *this;
  }
  void finish() { out_ += "]"; }

 private:
  std::string& out_;
  bool alt_;
  bool first_ = true;
};

// An optional value: None, or Some(value).
template <class T, ValueWriter W>
void optional(std::string& out, bool alternate, const T* value, const W& write) {
  if (value == nullptr) {
    out += "None";
    return;
  }
  Tuple(out, alternate, "Some").value(write).finish();
}

// One named flag of a flag table.
struct FlagName {
  std::string_view name;
  std::uint64_t bits;
};

// The names text of a flag value: "0x0" for 0; otherwise the table is walked in order and
// a name is written when all its bits are set in the value and at least one of them is not
// yet covered by a name written before; names are joined by " | "; the walk stops once
// every set bit is covered; bits no name covers follow as " | 0x<hex>" (no separator when
// nothing was written before).
void flag_names(std::string& out, std::uint64_t value, std::span<const FlagName> table);

// The name of an enumeration value by its stored number; an unknown number prints as the
// number in decimal.
void enum_name(std::string& out, std::uint64_t value, std::span<const std::string_view> names);

}  // namespace brel_error_set::debug
