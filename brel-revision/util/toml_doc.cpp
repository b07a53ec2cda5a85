#include "brel-revision/util/toml_doc.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <utility>

#include <fmt/core.h>

#include "brel-base/text.h"

namespace brel_revision::util::toml_doc {

namespace {

using u128 = unsigned __int128;

// Deepest nesting of tables and values: header and dotted-key parts count one level each,
// as arrays and inline tables do. Bounds every walk of the parsed tree (its destruction
// too), so that a hostile file is refused instead of exhausting the stack.
constexpr std::size_t kMaxDepth = 128;

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex_digit(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_bare_key_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '-';
}
// Bytes a comment or a string may not hold (tab is allowed).
bool is_forbidden_control(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7F; }

int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

std::string u128_text(u128 v) {
  if (v == 0) return "0";
  std::string out;
  while (v != 0) {
    out.push_back(static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  }
  std::reverse(out.begin(), out.end());
  return out;
}

std::size_t code_points(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

// ---------------------------------------------------------------------------------------
// Syntax checks of number and datetime tokens.

// Digits of `digit` class with single underscores between them, starting at i; returns the
// end, or npos when the run is malformed or empty.
template <typename Pred>
std::size_t digit_run(std::string_view t, std::size_t i, Pred digit) {
  if (i >= t.size() || !digit(t[i])) return std::string_view::npos;
  ++i;
  while (i < t.size()) {
    if (digit(t[i])) {
      ++i;
    } else if (t[i] == '_' && i + 1 < t.size() && digit(t[i + 1])) {
      i += 2;
    } else {
      break;
    }
  }
  return i;
}

// A decimal integer part: "0" or a digit run without a leading zero.
std::size_t decimal_int(std::string_view t, std::size_t i) {
  if (i < t.size() && t[i] == '0') return i + 1 < t.size() && (is_digit(t[i + 1]) || t[i + 1] == '_') ? std::string_view::npos : i + 1;
  return digit_run(t, i, is_digit);
}

bool is_integer_token(std::string_view t) {
  if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'o' || t[1] == 'b')) {
    auto end = t[1] == 'x'   ? digit_run(t, 2, is_hex_digit)
               : t[1] == 'o' ? digit_run(t, 2, [](char c) { return c >= '0' && c <= '7'; })
                             : digit_run(t, 2, [](char c) { return c == '0' || c == '1'; });
    return end == t.size();
  }
  std::size_t i = (!t.empty() && (t[0] == '+' || t[0] == '-')) ? 1 : 0;
  return decimal_int(t, i) == t.size();
}

bool is_float_token(std::string_view t) {
  std::size_t i = (!t.empty() && (t[0] == '+' || t[0] == '-')) ? 1 : 0;
  if (t.substr(i) == "inf" || t.substr(i) == "nan") return true;
  i = decimal_int(t, i);
  if (i == std::string_view::npos) return false;
  bool fraction_or_exponent = false;
  if (i < t.size() && t[i] == '.') {
    i = digit_run(t, i + 1, is_digit);
    if (i == std::string_view::npos) return false;
    fraction_or_exponent = true;
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    i = digit_run(t, i, is_digit);
    if (i == std::string_view::npos) return false;
    fraction_or_exponent = true;
  }
  return fraction_or_exponent && i == t.size();
}

bool fixed_digits(std::string_view t, std::size_t i, std::size_t n, int& out) {
  if (i + n > t.size()) return false;
  out = 0;
  for (std::size_t k = i; k < i + n; ++k) {
    if (!is_digit(t[k])) return false;
    out = out * 10 + (t[k] - '0');
  }
  return true;
}

bool valid_date(std::string_view t) {
  int year, month, day;
  if (t.size() != 10 || t[4] != '-' || t[7] != '-') return false;
  if (!fixed_digits(t, 0, 4, year) || !fixed_digits(t, 5, 2, month) || !fixed_digits(t, 8, 2, day)) return false;
  if (month < 1 || month > 12 || day < 1) return false;
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return day <= (month == 2 && !leap ? 28 : kDays[month - 1]);
}

// "HH:MM", optionally ":SS" and a fraction; returns the end or npos.
std::size_t time_end(std::string_view t, std::size_t i) {
  int hour, minute, second;
  if (!fixed_digits(t, i, 2, hour) || i + 2 >= t.size() || t[i + 2] != ':' || !fixed_digits(t, i + 3, 2, minute))
    return std::string_view::npos;
  if (hour > 23 || minute > 59) return std::string_view::npos;
  i += 5;
  if (i < t.size() && t[i] == ':') {
    if (!fixed_digits(t, i + 1, 2, second) || second > 60) return std::string_view::npos;
    i += 3;
    if (i < t.size() && t[i] == '.') {
      std::size_t j = i + 1;
      while (j < t.size() && is_digit(t[j])) ++j;
      if (j == i + 1) return std::string_view::npos;
      i = j;
    }
  }
  return i;
}

bool is_datetime_token(std::string_view t) {
  if (t.size() >= 3 && is_digit(t[0]) && is_digit(t[1]) && t[2] == ':') return time_end(t, 0) == t.size();
  if (t.size() < 10 || !valid_date(t.substr(0, 10))) return false;
  if (t.size() == 10) return true;
  if (t[10] != 'T' && t[10] != 't' && t[10] != ' ') return false;
  std::size_t i = time_end(t, 11);
  if (i == std::string_view::npos) return false;
  if (i == t.size()) return true;
  if ((t[i] == 'Z' || t[i] == 'z') && i + 1 == t.size()) return true;
  int hour, minute;
  if (t[i] != '+' && t[i] != '-') return false;
  return i + 6 == t.size() && fixed_digits(t, i + 1, 2, hour) && t[i + 3] == ':' && fixed_digits(t, i + 4, 2, minute) &&
         hour <= 23 && minute <= 59;
}

// ---------------------------------------------------------------------------------------
// The parser.

class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  ReadResult<Value> run() {
    root_.kind = Value::Kind::Table;
    root_.origin = Value::Origin::Header;
    root_.span = Span{0, s_.size()};
    current_ = &root_;
    while (!error_) {
      skip_ws();
      if (eof()) break;
      if (!at_newline()) {
        if (peek() == '[') {
          if (!header()) break;
        } else if (peek() != '#') {
          if (!keyval(*current_, current_depth_)) break;
        }
        skip_ws();
        if (!comment()) break;
      }
      if (!eof() && !newline()) {
        fail_here("expected newline, `#` or end of input");
        break;
      }
    }
    if (error_) return std::unexpected(std::move(*error_));
    return std::move(root_);
  }

 private:
  bool eof() const { return pos_ >= s_.size(); }
  char peek(std::size_t ahead = 0) const { return pos_ + ahead < s_.size() ? s_[pos_ + ahead] : '\0'; }
  bool at_newline() const { return peek() == '\n' || (peek() == '\r' && peek(1) == '\n'); }
  bool newline() {
    if (peek() == '\n') {
      ++pos_;
      return true;
    }
    if (peek() == '\r' && peek(1) == '\n') {
      pos_ += 2;
      return true;
    }
    return false;
  }
  void skip_ws() {
    while (peek() == ' ' || peek() == '\t') ++pos_;
  }
  // A comment up to (not including) the line end; true when there is none.
  bool comment() {
    if (peek() != '#') return true;
    while (!eof() && !at_newline()) {
      if (is_forbidden_control(static_cast<unsigned char>(peek())))
        return fail_here("control characters are not allowed in comments");
      ++pos_;
    }
    return true;
  }
  // White space, line ends and comments (inside arrays and inline tables).
  bool skip_blank() {
    while (true) {
      skip_ws();
      if (!comment()) return false;
      if (!newline()) return true;
    }
  }

  bool fail_at(std::size_t begin, std::size_t end, std::string message) {
    if (!error_) error_ = ReadError{std::move(message), Span{begin, std::max(end, begin)}, {}, {}};
    return false;
  }
  bool fail_here(std::string message) { return fail_at(pos_, std::min(pos_ + 1, s_.size()), std::move(message)); }

  static Value* find(Value& table, std::string_view key) {
    auto it = std::lower_bound(table.entries.begin(), table.entries.end(), key,
                               [](const Entry& e, std::string_view k) { return e.key < k; });
    return it != table.entries.end() && it->key == key ? &it->value : nullptr;
  }
  static Value& insert(Value& table, std::string key, Value value) {
    auto it = std::lower_bound(table.entries.begin(), table.entries.end(), key,
                               [](const Entry& e, std::string_view k) { return e.key < k; });
    return table.entries.insert(it, Entry{std::move(key), std::move(value)})->value;
  }
  static Value table(Value::Origin origin, Span span) {
    Value v;
    v.kind = Value::Kind::Table;
    v.origin = origin;
    v.span = span;
    return v;
  }

  // A dotted key: its parts and the span of each.
  bool key(std::vector<std::string>& parts, std::vector<Span>& spans) {
    while (true) {
      skip_ws();
      const std::size_t begin = pos_;
      std::string part;
      if (peek() == '"' || peek() == '\'') {
        if (peek(1) == peek() && peek(2) == peek()) return fail_here("multi-line strings are not allowed as keys");
        if (!(peek() == '"' ? basic_string(part) : literal_string(part))) return false;
      } else {
        while (is_bare_key_char(peek())) part.push_back(s_[pos_++]);
        if (part.empty()) return fail_here("invalid key");
      }
      parts.push_back(std::move(part));
      spans.push_back(Span{begin, pos_});
      skip_ws();
      if (peek() != '.') return true;
      ++pos_;
    }
  }

  // key = value, into `table`, which lies `depth` levels down.
  bool keyval(Value& table, std::size_t depth) {
    std::vector<std::string> parts;
    std::vector<Span> spans;
    const std::size_t begin = pos_;
    if (!key(parts, spans)) return false;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      if (depth + i <= kMaxDepth) continue;
      // A lone key only lies too deep inside inline tables nested too deeply.
      return fail_at(spans[i].begin, spans[i].end,
                     parts.size() == 1 ? "values are nested too deeply" : "keys are nested too deeply");
    }
    if (peek() != '=') return fail_here("expected `=`");
    ++pos_;
    skip_ws();
    Value value;
    if (!parse_value(value, depth + parts.size() - 1)) return false;
    Value* target = &table;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
      Value* next = find(*target, parts[i]);
      if (next == nullptr) {
        next = &insert(*target, parts[i], this->table(Value::Origin::Dotted, Span{begin, pos_}));
      } else if (next->kind != Value::Kind::Table || next->origin != Value::Origin::Dotted) {
        return fail_at(spans[i].begin, spans[i].end, fmt::format("duplicate key `{}`", parts[i]));
      }
      target = next;
    }
    if (find(*target, parts.back()) != nullptr)
      return fail_at(spans.back().begin, spans.back().end, fmt::format("duplicate key `{}`", parts.back()));
    insert(*target, std::move(parts.back()), std::move(value));
    return true;
  }

  // [a.b] or [[a.b]].
  bool header() {
    const std::size_t begin = pos_;
    const bool array = peek(1) == '[';
    pos_ += array ? 2 : 1;
    std::vector<std::string> parts;
    std::vector<Span> spans;
    if (!key(parts, spans)) return false;
    if (peek() != ']' || (array && peek(1) != ']')) return fail_here(array ? "expected `]]`" : "expected `]`");
    pos_ += array ? 2 : 1;
    const Span span{begin, pos_};
    // Each part is a level, and so is each array of tables passed through.
    std::size_t depth = parts.size() + (array ? 1 : 0);
    for (std::size_t i = 0; i < parts.size(); ++i) {
      if (i + 1 > kMaxDepth) return fail_at(spans[i].begin, spans[i].end, "tables are nested too deeply");
    }
    Value* target = &root_;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
      Value* next = find(*target, parts[i]);
      if (next == nullptr) {
        next = &insert(*target, parts[i], table(Value::Origin::Implicit, span));
      } else if (next->kind == Value::Kind::Array && next->origin == Value::Origin::ArrayOfTables) {
        next = &next->items.back();
        if (++depth > kMaxDepth) return fail_at(spans[i].begin, spans[i].end, "tables are nested too deeply");
      } else if (next->kind != Value::Kind::Table || next->origin == Value::Origin::Literal) {
        return fail_at(spans[i].begin, spans[i].end, fmt::format("duplicate key `{}`", parts[i]));
      }
      target = next;
    }
    Value* last = find(*target, parts.back());
    if (array) {
      if (last == nullptr) {
        Value list;
        list.kind = Value::Kind::Array;
        list.origin = Value::Origin::ArrayOfTables;
        list.span = span;
        last = &insert(*target, parts.back(), std::move(list));
      } else if (last->kind != Value::Kind::Array || last->origin != Value::Origin::ArrayOfTables) {
        return fail_at(span.begin, span.end, fmt::format("duplicate key `{}`", parts.back()));
      }
      if (depth > kMaxDepth) return fail_at(span.begin, span.end, "tables are nested too deeply");
      last->items.push_back(table(Value::Origin::Header, span));
      current_ = &last->items.back();
      current_depth_ = depth;
      return true;
    }
    if (last == nullptr) {
      last = &insert(*target, parts.back(), table(Value::Origin::Header, span));
    } else if (last->kind == Value::Kind::Table && last->origin == Value::Origin::Implicit) {
      last->origin = Value::Origin::Header;
      last->span = span;
    } else {
      return fail_at(span.begin, span.end, fmt::format("duplicate key `{}`", parts.back()));
    }
    current_ = last;
    current_depth_ = depth;
    return true;
  }

  bool parse_value(Value& out, std::size_t depth) {
    if (depth > kMaxDepth) return fail_here("values are nested too deeply");
    const std::size_t begin = pos_;
    const char c = peek();
    bool ok;
    if (c == '"' || c == '\'') {
      out.kind = Value::Kind::String;
      const bool multi = peek(1) == c && peek(2) == c;
      ok = c == '"' ? (multi ? multiline_basic(out.text) : basic_string(out.text))
                    : (multi ? multiline_literal(out.text) : literal_string(out.text));
    } else if (c == '[') {
      ok = array(out, depth);
    } else if (c == '{') {
      ok = inline_table(out, depth);
    } else {
      ok = scalar(out);
    }
    out.span = Span{begin, pos_};
    return ok;
  }

  bool scalar(Value& out) {
    const std::size_t begin = pos_;
    auto token_char = [](char ch) {
      return is_bare_key_char(ch) || ch == '+' || ch == '.' || ch == ':';
    };
    while (token_char(peek())) ++pos_;
    // A date and a time may be separated by one space.
    if (pos_ - begin == 10 && valid_date(s_.substr(begin, 10)) && peek() == ' ' && is_digit(peek(1)) &&
        is_digit(peek(2)) && peek(3) == ':') {
      ++pos_;
      while (token_char(peek())) ++pos_;
    }
    const std::string_view token = s_.substr(begin, pos_ - begin);
    if (token.empty()) return fail_here("expected a value");
    if (token == "true" || token == "false") {
      out.kind = Value::Kind::Boolean;
      out.boolean = token == "true";
    } else if (is_integer_token(token)) {
      out.kind = Value::Kind::Integer;
    } else if (is_float_token(token)) {
      out.kind = Value::Kind::Float;
    } else if (is_datetime_token(token)) {
      out.kind = Value::Kind::Datetime;
    } else {
      return fail_at(begin, pos_, "invalid value");
    }
    out.text = std::string(token);
    return true;
  }

  bool array(Value& out, std::size_t depth) {
    out.kind = Value::Kind::Array;
    out.origin = Value::Origin::Literal;
    const std::size_t open = pos_++;
    while (true) {
      if (!skip_blank()) return false;
      if (peek() == ']') break;
      if (eof()) return fail_at(open, open + 1, "unclosed array");
      Value item;
      if (!parse_value(item, depth + 1)) return false;
      out.items.push_back(std::move(item));
      if (!skip_blank()) return false;
      if (peek() == ',') {
        ++pos_;
      } else if (peek() != ']') {
        return eof() ? fail_at(open, open + 1, "unclosed array") : fail_here("expected `,` or `]`");
      }
    }
    ++pos_;
    return true;
  }

  bool inline_table(Value& out, std::size_t depth) {
    out.kind = Value::Kind::Table;
    out.origin = Value::Origin::Literal;
    const std::size_t open = pos_++;
    while (true) {
      if (!skip_blank()) return false;
      if (peek() == '}') break;
      if (eof()) return fail_at(open, open + 1, "unclosed inline table");
      if (!keyval(out, depth + 1)) return false;
      if (!skip_blank()) return false;
      if (peek() == ',') {
        ++pos_;
      } else if (peek() != '}') {
        return eof() ? fail_at(open, open + 1, "unclosed inline table") : fail_here("expected `,` or `}`");
      }
    }
    ++pos_;
    return true;
  }

  // One character of string content (not a quote or backslash); checks control bytes.
  bool content_byte(std::string& out, bool multiline) {
    const auto c = static_cast<unsigned char>(peek());
    if (multiline && at_newline()) {
      if (peek() == '\r') ++pos_;
      out.push_back(s_[pos_++]);
      return true;
    }
    if (is_forbidden_control(c)) return fail_here(c == '\n' ? "unclosed string" : "control characters are not allowed in strings");
    out.push_back(s_[pos_++]);
    return true;
  }

  bool escape(std::string& out) {
    const std::size_t begin = pos_;
    ++pos_;  // the backslash
    const char c = peek();
    ++pos_;
    switch (c) {
      case 'b': out.push_back('\b'); return true;
      case 't': out.push_back('\t'); return true;
      case 'n': out.push_back('\n'); return true;
      case 'f': out.push_back('\f'); return true;
      case 'r': out.push_back('\r'); return true;
      case 'e': out.push_back('\x1b'); return true;
      case '"': out.push_back('"'); return true;
      case '\\': out.push_back('\\'); return true;
      case 'x':
      case 'u':
      case 'U': {
        const std::size_t n = c == 'x' ? 2 : c == 'u' ? 4 : 8;
        std::uint32_t code = 0;
        for (std::size_t i = 0; i < n; ++i) {
          if (!is_hex_digit(peek())) return fail_at(begin, pos_, "invalid escape sequence");
          code = code * 16 + static_cast<std::uint32_t>(hex_value(s_[pos_++]));
        }
        if (code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
          return fail_at(begin, pos_, "invalid unicode scalar value in escape sequence");
        brel_base::text::append_utf8(out, static_cast<char32_t>(code));
        return true;
      }
      default:
        return fail_at(begin, std::min(pos_, s_.size()), "invalid escape sequence");
    }
  }

  bool basic_string(std::string& out) {
    const std::size_t open = pos_++;
    while (peek() != '"') {
      if (eof()) return fail_at(open, open + 1, "unclosed string");
      if (peek() == '\\') {
        if (!escape(out)) return false;
      } else if (!content_byte(out, false)) {
        return false;
      }
    }
    ++pos_;
    return true;
  }

  bool literal_string(std::string& out) {
    const std::size_t open = pos_++;
    while (peek() != '\'') {
      if (eof()) return fail_at(open, open + 1, "unclosed string");
      if (!content_byte(out, false)) return false;
    }
    ++pos_;
    return true;
  }

  // The closing run of a multi-line string: up to two quotes before the delimiter belong
  // to the content. True when the string ended here.
  bool closing(std::string& out, char quote) {
    std::size_t run = 0;
    while (peek(run) == quote) ++run;
    if (run < 3) return false;
    if (run > 5) {
      fail_at(pos_, pos_ + run, "too many quotes at the end of a multi-line string");
      return true;
    }
    out.append(run - 3, quote);
    pos_ += run;
    return true;
  }

  bool multiline_basic(std::string& out) {
    const std::size_t open = pos_;
    pos_ += 3;
    newline();
    while (true) {
      if (eof()) return fail_at(open, open + 3, "unclosed string");
      if (peek() == '"') {
        if (closing(out, '"')) return !error_;
        out.push_back(s_[pos_++]);
      } else if (peek() == '\\') {
        // A backslash ending a line swallows the line end and the blanks after it.
        std::size_t k = pos_ + 1;
        while (k < s_.size() && (s_[k] == ' ' || s_[k] == '\t')) ++k;
        if (k < s_.size() && (s_[k] == '\n' || (s_[k] == '\r' && k + 1 < s_.size() && s_[k + 1] == '\n'))) {
          pos_ = k;
          while (peek() == ' ' || peek() == '\t' || at_newline()) {
            if (!newline()) ++pos_;
          }
        } else if (!escape(out)) {
          return false;
        }
      } else if (!content_byte(out, true)) {
        return false;
      }
    }
  }

  bool multiline_literal(std::string& out) {
    const std::size_t open = pos_;
    pos_ += 3;
    newline();
    while (true) {
      if (eof()) return fail_at(open, open + 3, "unclosed string");
      if (peek() == '\'') {
        if (closing(out, '\'')) return !error_;
        out.push_back(s_[pos_++]);
      } else if (!content_byte(out, true)) {
        return false;
      }
    }
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  Value root_;
  Value* current_ = nullptr;
  std::size_t current_depth_ = 0;  // levels below the root of current_
  std::optional<ReadError> error_;
};

// ---------------------------------------------------------------------------------------
// Numbers at read time.

struct Integer {
  enum class Range : std::uint8_t { I64, U64, I128, U128 } range;
  bool negative;
  u128 magnitude;

  std::string text() const { return (negative ? "-" : "") + u128_text(magnitude); }
};

// Tries signed 64, unsigned 64, signed 128 and unsigned 128 bits in turn.
ReadResult<Integer> convert_integer(const Value& value) {
  std::string_view t = value.text;
  bool negative = false;
  unsigned base = 10;
  if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'o' || t[1] == 'b')) {
    base = t[1] == 'x' ? 16 : t[1] == 'o' ? 8 : 2;
    t.remove_prefix(2);
  } else if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    negative = t[0] == '-';
    t.remove_prefix(1);
  }
  u128 magnitude = 0;
  constexpr u128 kMax = ~u128{0};
  for (char c : t) {
    if (c == '_') continue;
    const auto d = static_cast<unsigned>(hex_value(c));
    if (magnitude > (kMax - d) / base) return std::unexpected(error_at(value, "integer number overflowed"));
    magnitude = magnitude * base + d;
  }
  constexpr u128 kI64 = u128{1} << 63;
  constexpr u128 kI128 = u128{1} << 127;
  Integer out{Integer::Range::I64, negative && magnitude != 0, magnitude};
  if (out.negative) {
    if (magnitude <= kI64) return out;
    if (magnitude <= kI128) return Integer{Integer::Range::I128, true, magnitude};
    return std::unexpected(error_at(value, "integer number overflowed"));
  }
  if (magnitude < kI64) return out;
  if (magnitude <= std::numeric_limits<std::uint64_t>::max()) return Integer{Integer::Range::U64, false, magnitude};
  if (magnitude < kI128) return Integer{Integer::Range::I128, false, magnitude};
  return Integer{Integer::Range::U128, false, magnitude};
}

std::string integer_found(const Integer& i) {
  switch (i.range) {
    case Integer::Range::I128: return fmt::format("integer `{}` as i128", i.text());
    case Integer::Range::U128: return fmt::format("integer `{}` as u128", i.text());
    default: return fmt::format("integer `{}`", i.text());
  }
}

ReadResult<double> convert_float(const Value& value) {
  std::string t;
  for (char c : value.text)
    if (c != '_' && c != '+') t.push_back(c);
  const bool negative = !t.empty() && t[0] == '-';
  const std::string_view body = std::string_view(t).substr(negative ? 1 : 0);
  if (body == "inf") return negative ? -HUGE_VAL : HUGE_VAL;
  if (body == "nan") return negative ? -std::nan("") : std::nan("");
  double out = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
  if (ec != std::errc() || end != t.data() + t.size())
    return std::unexpected(error_at(value, "floating-point number overflowed"));
  return out;
}

std::string float_text(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  std::string text = fmt::format("{}", d);
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

std::string escaped(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  return out;
}

// What a message says was found; a number no conversion holds fails instead.
ReadResult<std::string> found_text(const Value& value) {
  switch (value.kind) {
    case Value::Kind::String: return fmt::format("string \"{}\"", escaped(value.text));
    case Value::Kind::Integer: {
      auto i = convert_integer(value);
      if (!i) return std::unexpected(std::move(i.error()));
      return integer_found(*i);
    }
    case Value::Kind::Float: {
      auto d = convert_float(value);
      if (!d) return std::unexpected(std::move(d.error()));
      return fmt::format("floating point `{}`", float_text(*d));
    }
    case Value::Kind::Boolean: return fmt::format("boolean `{}`", value.boolean ? "true" : "false");
    case Value::Kind::Array: return std::string("sequence");
    default: return std::string("map");
  }
}

const char* kind_name(Value::Kind kind) {
  switch (kind) {
    case Value::Kind::String: return "string";
    case Value::Kind::Integer: return "integer";
    case Value::Kind::Float: return "float";
    case Value::Kind::Boolean: return "boolean";
    case Value::Kind::Datetime: return "datetime";
    case Value::Kind::Array: return "array";
    default: return "table";
  }
}

std::string variant_list(std::span<const std::string_view> names) {
  if (names.empty()) return "no variants";
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) out += fmt::format("{}`{}`", i == 0 ? "" : ", ", names[i]);
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------

const Value* Value::find(std::string_view key) const {
  auto it = std::lower_bound(entries.begin(), entries.end(), key,
                             [](const Entry& e, std::string_view k) { return e.key < k; });
  return it != entries.end() && it->key == key ? &it->value : nullptr;
}

std::string ReadError::render() const {
  if (!span || document.size() < span->begin) {
    std::string out = message + "\n";
    if (!path.empty()) {
      std::string joined;
      for (const auto& key : path) joined += (joined.empty() ? "" : ".") + key;
      out += fmt::format("in `{}`\n", joined);
    }
    return out;
  }
  const std::string_view doc = document;
  const std::size_t begin = span->begin;
  const std::size_t line_start = begin == 0 ? 0 : (doc.rfind('\n', begin - 1) == std::string_view::npos ? 0 : doc.rfind('\n', begin - 1) + 1);
  std::size_t line_end = doc.find('\n', line_start);
  if (line_end == std::string_view::npos) line_end = doc.size();
  std::string_view line_text = doc.substr(line_start, line_end - line_start);
  if (!line_text.empty() && line_text.back() == '\r') line_text.remove_suffix(1);
  const std::size_t line = static_cast<std::size_t>(std::count(doc.begin(), doc.begin() + static_cast<std::ptrdiff_t>(line_start), '\n')) + 1;
  const std::size_t column = code_points(doc.substr(line_start, begin - line_start)) + 1;
  const std::size_t caret_end = std::min(std::max(span->end, begin), line_start + line_text.size());
  const std::size_t carets = std::max<std::size_t>(1, caret_end > begin ? code_points(doc.substr(begin, caret_end - begin)) : 0);
  const std::string gutter(fmt::format("{}", line).size() + 1, ' ');
  std::string out = fmt::format("TOML parse error at line {}, column {}\n", line, column);
  out += gutter + "|\n";
  out += fmt::format("{} | {}\n", line, line_text);
  out += gutter + "|" + std::string(column, ' ') + std::string(carets, '^') + "\n";
  out += message + "\n";
  return out;
}

ReadResult<Value> parse(std::string_view text) { return Parser(text).run(); }

ReadError error_at(const Value& value, std::string message) { return ReadError{std::move(message), value.span, {}, {}}; }

ReadError invalid_type(const Value& value, std::string_view expected) {
  auto found = found_text(value);
  if (!found) return std::move(found.error());
  return error_at(value, fmt::format("invalid type: {}, expected {}", *found, expected));
}

ReadError under_key(ReadError error, std::string_view key) {
  error.path.insert(error.path.begin(), std::string(key));
  return error;
}

ReadResult<std::string> read_string(const Value& value) {
  if (value.kind != Value::Kind::String) return std::unexpected(invalid_type(value, "a string"));
  return value.text;
}

ReadResult<bool> read_bool(const Value& value) {
  if (value.kind != Value::Kind::Boolean) return std::unexpected(invalid_type(value, "a boolean"));
  return value.boolean;
}

ReadResult<std::uint64_t> read_u64(const Value& value) {
  if (value.kind != Value::Kind::Integer) return std::unexpected(invalid_type(value, "usize"));
  auto i = convert_integer(value);
  if (!i) return std::unexpected(std::move(i.error()));
  switch (i->range) {
    case Integer::Range::I64:
      if (i->negative)
        return std::unexpected(error_at(value, fmt::format("invalid value: {}, expected usize", integer_found(*i))));
      [[fallthrough]];
    case Integer::Range::U64: return static_cast<std::uint64_t>(i->magnitude);
    default: return std::unexpected(error_at(value, fmt::format("invalid type: {}, expected usize", integer_found(*i))));
  }
}

ReadResult<std::vector<std::uint8_t>> read_hex(const Value& value, std::size_t bytes) {
  if (value.kind != Value::Kind::String) return std::unexpected(invalid_type(value, "a hex string or byte buffer"));
  const std::string_view t = value.text;
  if (t.size() % 2 != 0) return std::unexpected(error_at(value, "Odd number of digits"));
  if (t.size() != bytes * 2) return std::unexpected(error_at(value, "Invalid string length"));
  std::vector<std::uint8_t> out;
  out.reserve(bytes);
  for (std::size_t i = 0; i < t.size(); i += 2) {
    for (std::size_t k = i; k < i + 2; ++k) {
      if (is_hex_digit(t[k])) continue;
      // The whole character, when it takes more than one byte.
      std::size_t len = 1;
      while (k + len < t.size() && (static_cast<unsigned char>(t[k + len]) & 0xC0) == 0x80) ++len;
      return std::unexpected(error_at(value, fmt::format("Invalid character '{}' at position {}", t.substr(k, len), k)));
    }
    out.push_back(static_cast<std::uint8_t>(hex_value(t[i]) * 16 + hex_value(t[i + 1])));
  }
  return out;
}

ReadResult<void> walk_skipped(const Value& value) {
  switch (value.kind) {
    case Value::Kind::Integer: {
      auto i = convert_integer(value);
      if (!i) return std::unexpected(std::move(i.error()));
      return {};
    }
    case Value::Kind::Float: {
      auto d = convert_float(value);
      if (!d) return std::unexpected(std::move(d.error()));
      return {};
    }
    case Value::Kind::Array:
      for (const Value& item : value.items)
        if (auto r = walk_skipped(item); !r) return r;
      return {};
    case Value::Kind::Table:
      for (const Entry& entry : value.entries)
        if (auto r = walk_skipped(entry.value); !r) return std::unexpected(under_key(std::move(r.error()), entry.key));
      return {};
    default: return {};
  }
}

ReadResult<std::size_t> read_variant(const Value& value, std::span<const std::string_view> names) {
  auto by_name = [&](std::string_view name) -> ReadResult<std::size_t> {
    for (std::size_t i = 0; i < names.size(); ++i)
      if (names[i] == name) return i;
    return std::unexpected(error_at(value, fmt::format("unknown variant `{}`, expected {}", name, variant_list(names))));
  };
  if (value.kind == Value::Kind::String) return by_name(value.text);
  if (value.kind != Value::Kind::Table) return std::unexpected(error_at(value, "wanted string or table"));
  if (value.entries.empty()) return std::unexpected(error_at(value, "wanted exactly 1 element, found 0 elements"));
  if (value.entries.size() > 1) return std::unexpected(error_at(value, "wanted exactly 1 element, more than 1 element"));
  const Entry& entry = value.entries.front();
  auto index = by_name(entry.key);
  if (!index) return index;
  const Value& inner = entry.value;
  ReadError failure;
  if (inner.kind == Value::Kind::Table) {
    if (inner.entries.empty()) return index;
    failure = error_at(inner, "expected empty table");
  } else if (inner.kind == Value::Kind::Array) {
    if (inner.items.empty()) return index;
    failure = error_at(inner, "expected empty array");
  } else {
    failure = error_at(inner, fmt::format("expected table, found {}", kind_name(inner.kind)));
  }
  return std::unexpected(under_key(std::move(failure), entry.key));
}

ReadResult<void> read_record(const Value& value, std::string_view name, std::span<Field> fields, bool all_default) {
  if (value.kind == Value::Kind::Array) {
    if (value.items.size() < fields.size() && !all_default) {
      return std::unexpected(error_at(value, fmt::format("invalid length {}, expected struct {} with {} element{}",
                                                         value.items.size(), name, fields.size(),
                                                         fields.size() == 1 ? "" : "s")));
    }
    for (std::size_t i = 0; i < fields.size() && i < value.items.size(); ++i)
      if (auto r = fields[i].read(value.items[i]); !r) return r;
    return {};
  }
  if (value.kind != Value::Kind::Table && value.kind != Value::Kind::Datetime)
    return std::unexpected(invalid_type(value, fmt::format("struct {}", name)));
  // A datetime reads as a table holding only the private key, which no field matches.
  std::vector<bool> seen(fields.size(), false);
  for (const Entry& entry : value.entries) {
    std::size_t index = fields.size();
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (entry.key == fields[i].key || (!fields[i].alias.empty() && entry.key == fields[i].alias)) {
        index = i;
        break;
      }
    }
    if (index == fields.size()) {
      if (auto r = walk_skipped(entry.value); !r) return std::unexpected(under_key(std::move(r.error()), entry.key));
      continue;
    }
    if (seen[index]) return std::unexpected(error_at(value, fmt::format("duplicate field `{}`", fields[index].key)));
    seen[index] = true;
    if (auto r = fields[index].read(entry.value); !r) return std::unexpected(under_key(std::move(r.error()), entry.key));
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].required && !seen[i])
      return std::unexpected(error_at(value, fmt::format("missing field `{}`", fields[i].key)));
  }
  return {};
}

ReadResult<void> read_list(const Value& value, const std::function<ReadResult<void>(const Value&)>& element) {
  if (value.kind != Value::Kind::Array) return std::unexpected(invalid_type(value, "a sequence"));
  for (const Value& item : value.items)
    if (auto r = element(item); !r) return r;
  return {};
}

ReadResult<void> read_map(const Value& value,
                          const std::function<ReadResult<void>(const std::string&, const Value&)>& entry) {
  if (value.kind == Value::Kind::Datetime) {
    Value text;
    text.kind = Value::Kind::String;
    text.span = value.span;
    text.text = value.text;
    const std::string key(kDatetimeKey);
    if (auto r = entry(key, text); !r) return std::unexpected(under_key(std::move(r.error()), key));
    return {};
  }
  if (value.kind != Value::Kind::Table) return std::unexpected(invalid_type(value, "a map"));
  for (const Entry& e : value.entries)
    if (auto r = entry(e.key, e.value); !r) return std::unexpected(under_key(std::move(r.error()), e.key));
  return {};
}

ReadResult<void> read_document(std::string_view text, const std::function<ReadResult<void>(const Value&)>& read) {
  auto with_document = [&](ReadError error) {
    error.document = std::string(text);
    return std::unexpected(std::move(error));
  };
  auto root = parse(text);
  if (!root) return with_document(std::move(root.error()));
  if (auto r = read(*root); !r) return with_document(std::move(r.error()));
  return {};
}

// ---------------------------------------------------------------------------------------

Writer::Writer() { sections_.push_back(Section{}); }

void Writer::line(std::string_view key, std::string_view value_text) {
  sections_[current_].lines += fmt::format("{} = {}\n", key_text(key), value_text);
}

void Writer::integer(std::string_view key, std::uint64_t value) { line(key, fmt::format("{}", value)); }

std::size_t Writer::open(std::string_view key, bool array_element) {
  const std::size_t previous = current_;
  sections_[previous].has_sub_sections = true;
  Section section;
  section.path = sections_[previous].path;
  section.path.emplace_back(key);
  section.array_element = array_element;
  sections_.push_back(std::move(section));
  current_ = sections_.size() - 1;
  return previous;
}

std::string Writer::finish() const {
  std::string out;
  for (std::size_t i = 0; i < sections_.size(); ++i) {
    const Section& section = sections_[i];
    const bool shown = i == 0 ? !section.lines.empty()
                              : section.array_element || !section.lines.empty() || !section.has_sub_sections;
    if (!shown) continue;
    if (!out.empty()) out += "\n";
    if (i != 0) {
      std::string header;
      for (const auto& part : section.path) header += (header.empty() ? "" : ".") + key_text(part);
      out += section.array_element ? fmt::format("[[{}]]\n", header) : fmt::format("[{}]\n", header);
    }
    out += section.lines;
  }
  return out;
}

std::string Writer::quoted(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{:04X}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out += "\"";
  return out;
}

std::string Writer::key_text(std::string_view key) {
  const bool bare = !key.empty() && std::all_of(key.begin(), key.end(), is_bare_key_char);
  return bare ? std::string(key) : quoted(key);
}

}  // namespace brel_revision::util::toml_doc
