/*
 * Implements the JSON text layer: number formatting, string escaping for output and for error
 * messages, a pull-style Reader driven token by token, a generic Value reader and a Writer of
 * compact or indented text. The Reader keeps one failure: the first fail_* call records the
 * message, line and column, and later calls return false without changing it, so callers only pass
 * false upward. Nesting depth and a memory budget are checked before containers grow.
 */
#include "common/json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include <locale.h>

#include "common/text.hpp"

namespace tarvelo::json {

namespace {

bool is_digit(int c) { return c >= '0' && c <= '9'; }

// Encodes a code point as 1 to 4 UTF-8 bytes chosen by its range; for example 0xE9 is below 0x800
// and becomes 0xC3 0xA9. Callers pass at most 0x10FFFF, the largest value a surrogate pair
// combines to.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Parses a JSON number text (already checked for syntax) as a double; false when it overflows.
bool to_double(const char* first, const char* last, double& out) {
  auto [ptr, ec] = std::from_chars(first, last, out);
  if (ec == std::errc()) return std::isfinite(out);
  // Out of range: tell overflow from underflow with the C library (in the "C" locale).
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  // strtod_l reads up to a NUL, which the source text need not have right after the number.
  std::string copy(first, last);
  const double d = strtod_l(copy.c_str(), nullptr, c_locale);
  // An infinite result means overflow, as for 1e400, and fails; an underflow such as 1e-400 comes
  // back as 0 or a subnormal and is accepted.
  if (std::isinf(d)) return false;
  out = d;
  return true;
}

}  // namespace

std::string Error::to_string() const {
  if (line == 0) return message;
  return fmt::format("{} at line {} column {}", message, line, column);
}

namespace {

// The shortest decimal digits that read back as `value` (finite, positive) and the power of ten of
// the point: value = 0.digits x 10^point.
void shortest_digits(double value, std::string& digits, int& point) {
  // to_chars in scientific form without a precision writes the shortest text that reads back
  // exactly; 1234.5 gives "1.2345e+03", so digits become "12345" and point 4.
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  (void)ec;
  // buf holds "d[.ddd]e[+-]xx": the digits and the exponent of the first digit.
  digits.clear();
  const char* q = buf;
  for (; q < end && *q != 'e'; ++q)
    if (*q != '.') digits += *q;
  int exp10 = 0;
  // The exponent starts after 'e'; a '+' is stepped over because from_chars accepts only a '-'
  // sign.
  std::from_chars(q + 1 + (q[1] == '+' ? 1 : 0), end, exp10);
  point = exp10 + 1;
}

// The shortest digits of `value` laid out without an exponent while the point lies within
// (min_point, max_point] (value = 0.digits x 10^point), with one otherwise; ".0" after a whole
// number.
std::string layout_f64(double value, int min_point, int max_point) {
  // JSON has no infinity or NaN, so those are written as null.
  if (!std::isfinite(value)) return "null";
  std::string out;
  // signbit keeps the sign of -0.0, which comes out as "-0.0".
  if (std::signbit(value)) out += '-';
  value = std::fabs(value);
  if (value == 0) return out + "0.0";
  std::string digits;
  int kk = 0;  // the value is 0.digits times 10^kk
  shortest_digits(value, digits, kk);
  const int length = static_cast<int>(digits.size());
  // Whole numbers: 1e5 has digits "1" and kk 6, so five zeros are padded and ".0" is added, giving
  // "100000.0".
  if (kk >= length && kk <= max_point) {
    out += digits;
    out.append(static_cast<std::size_t>(kk - length), '0');
    out += ".0";
  } else if (kk > 0 && kk <= max_point) {
    out.append(digits, 0, static_cast<std::size_t>(kk));
    out += '.';
    out.append(digits, static_cast<std::size_t>(kk));
  } else if (kk > min_point && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    // Exponent form with one digit before the point: 1.5e-7 has digits "15" and kk -6, giving
    // "1.5e-7".
    out += digits[0];
    if (length > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += fmt::format("e{}", kk - 1);
  }
  return out;
}

}  // namespace

// Plain notation from 1e-5 (kk -4) up to below 1e16 (kk 16); 1e-6 gives "1e-6" and 1e16 gives
// "1e16".
std::string format_f64(double value) { return layout_f64(value, -5, 16); }

// The extreme bounds keep every finite value in plain notation, so 1e300 is written with all its
// zeros.
std::string format_f64_plain(double value) {
  return layout_f64(value, std::numeric_limits<int>::min(), std::numeric_limits<int>::max());
}

std::string describe_number(const Number& n) {
  switch (n.kind) {
    case Number::Kind::U64:
      return fmt::format("integer `{}`", n.u);
    case Number::Kind::I64:
      return fmt::format("integer `{}`", n.i);
    case Number::Kind::F64:
      return fmt::format("floating point `{}`", format_f64_plain(n.f));
  }
  return {};
}

void append_debug_string(std::string& out, std::string_view text) {
  out += '"';
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xA0 &&
                   static_cast<unsigned char>(text[i + 1]) >= 0x80) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(text[i + 1]));  // C1 controls
          ++i;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

// Writes text as a JSON string; every byte from 0x20 up other than quote and backslash, multi-byte
// UTF-8 included, passes through unchanged.
void append_escaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  const char* run = text.data();
  const char* end = text.data() + text.size();
  for (const char* p = run; p < end; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    // Plain bytes are not copied one at a time; the run since the last escape is appended in one
    // call when an escape or the end is reached.
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(run, static_cast<std::size_t>(p - run));
    run = p + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
  }
  out.append(run, static_cast<std::size_t>(end - run));
  out += '"';
}

// ---------------------------------------------------------------------------------------------
// Reader

bool Reader::fail_at(const char* where, std::string message) {
  // Only the first failure is recorded; later calls keep its message and position.
  if (failed_) return false;
  failed_ = true;
  const std::string_view before(begin_, static_cast<std::size_t>(where - begin_));
  const std::size_t nl = before.rfind('\n');
  const std::size_t start_of_line = nl == std::string_view::npos ? 0 : nl + 1;
  error_.message = std::move(message);
  error_.line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.begin() + start_of_line, '\n'));
  error_.column = before.size() - start_of_line;
  return false;
}

// Points one past the peeked byte, so the column is that byte's 1-based position: in "[1 2" the
// '2' sits at offset 3 and is reported at column 4.
bool Reader::fail_peek(std::string_view message) { return fail_at(p_ < end_ ? p_ + 1 : end_, std::string(message)); }

// The column counts the bytes already consumed on the line, so it names the last byte read.
bool Reader::fail_here(std::string message) { return fail_at(p_, std::move(message)); }

bool Reader::fail_at_offset(std::size_t offset, std::string message) {
  return fail_at(begin_ + std::min(offset, static_cast<std::size_t>(end_ - begin_)), std::move(message));
}

// After a charge is refused the budget is 0, so every later charge of one byte or more is refused
// too.
bool Reader::charge_slow(std::size_t bytes) {
  if (failed_) return false;
  if (bytes > budget_) {
    budget_ = 0;
    return fail_here("memory limit exceeded");
  }
  budget_ -= bytes;
  return true;
}

bool Reader::invalid_value(const Number& found, std::string_view expected) {
  return fail_here(fmt::format("invalid value: {}, expected {}", describe_number(found), expected));
}

// Checks the rest of a keyword after the caller has consumed its first letter: "nul" at the end
// fails with EOF, and "nux" fails with expected ident at the mismatching byte.
bool Reader::parse_ident(const char* rest) {
  for (; *rest; ++rest) {
    if (p_ == end_) return fail_here("EOF while parsing a value");
    if (*p_++ != *rest) return fail_here("expected ident");
  }
  return true;
}

// Consumes the unexpected value so the message can name it, such as a string shown quoted or an
// integer with its digits; arrays and objects are named without being read. If that value is
// itself malformed, its syntax error is reported instead.
bool Reader::invalid_type(std::string_view expected) {
  const int c = peek_ws();
  std::string found;
  switch (c) {
    case 'n':
      bump();
      if (!parse_ident("ull")) return false;
      found = "null";
      break;
    case 't':
      bump();
      if (!parse_ident("rue")) return false;
      found = "boolean `true`";
      break;
    case 'f':
      bump();
      if (!parse_ident("alse")) return false;
      found = "boolean `false`";
      break;
    case '"': {
      std::string s;
      if (!parse_string(s)) return false;
      found = "string ";
      append_debug_string(found, s);
      break;
    }
    case '[':
      found = "sequence";
      break;
    case '{':
      found = "map";
      break;
    default:
      if (c == '-' || is_digit(c)) {
        Number n;
        if (!parse_number(n)) return false;
        found = describe_number(n);
        break;
      }
      return fail_peek("expected value");
  }
  return fail_here(fmt::format("invalid type: {}, expected {}", found, expected));
}

// Expects p_ on the opening quote and leaves p_ after the closing one. With out alone the decoded
// text goes there; with out and view, view points into the input when no escape occurred and into
// out otherwise; with neither, the string is only checked. seg marks the raw run not yet copied.
bool Reader::scan_string(std::string* out, std::string_view* view) {
  ++p_;  // opening quote
  const char* seg = p_;
  bool escaped = false;
  if (out) out->clear();
  // Four hexadecimal digits of a "\u" escape, read one byte at a time: a byte that is no digit
  // fails just after itself, so the reader never runs past the closing quote.
  auto hex4 = [this](std::uint32_t& v) {
    v = 0;
    for (int i = 0; i < 4; ++i) {
      if (p_ == end_) return fail_here("EOF while parsing a string");
      const int h = hex_value(*p_++);
      if (h < 0) return fail_here("invalid escape");
      v = (v << 4) | static_cast<std::uint32_t>(h);
    }
    return true;
  };
  for (;;) {
    while (p_ < end_) {
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
      ++p_;
    }
    if (p_ == end_) return fail_here("EOF while parsing a string");
    const auto c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      const char* stop = p_++;
      if (view) {
        if (escaped) {
          // Every caller that passes view also passes out, so the decoded copy exists here.
          out->append(seg, stop);
          *view = *out;
        } else {
          *view = std::string_view(seg, static_cast<std::size_t>(stop - seg));
        }
      } else if (out) {
        out->append(seg, stop);
      }
      return true;
    }
    if (c < 0x20) {
      // Raw control bytes are not allowed inside JSON strings; stepping past the byte makes the
      // column name it.
      ++p_;
      return fail_here("control character (\\u0000-\\u001F) found while parsing a string");
    }
    if (c >= 0x80) {
      // A text that was not repaired before reading: the first byte that starts no well-formed
      // sequence is the offending one.
      const std::size_t n = utf8_sequence_length(text(), offset());
      if (n == 0) {
        ++p_;
        return fail_here("invalid unicode code point");
      }
      p_ += n;
      continue;
    }
    // An escape.
    if (out) out->append(seg, p_);
    escaped = true;
    ++p_;
    if (p_ == end_) return fail_here("EOF while parsing a string");
    const char e = *p_++;
    switch (e) {
      case '"': if (out) *out += '"'; break;
      case '\\': if (out) *out += '\\'; break;
      case '/': if (out) *out += '/'; break;
      case 'b': if (out) *out += '\b'; break;
      case 'f': if (out) *out += '\f'; break;
      case 'n': if (out) *out += '\n'; break;
      case 'r': if (out) *out += '\r'; break;
      case 't': if (out) *out += '\t'; break;
      case 'u': {
        std::uint32_t n = 0;
        if (!hex4(n)) return false;
        // A trailing surrogate with no leading one before it is refused.
        if (n >= 0xDC00 && n <= 0xDFFF) return fail_here("lone leading surrogate in hex escape");
        if (n >= 0xD800 && n <= 0xDBFF) {
          for (const char want : {'\\', 'u'}) {
            if (p_ == end_) return fail_here("EOF while parsing a string");
            if (*p_++ != want) return fail_here("unexpected end of hex escape");
          }
          std::uint32_t n2 = 0;
          if (!hex4(n2)) return false;
          if (n2 < 0xDC00 || n2 > 0xDFFF) return fail_here("lone leading surrogate in hex escape");
          n = (((n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000;
        }
        if (out) append_utf8(*out, n);
        break;
      }
      default:
        return fail_here("invalid escape");
    }
    seg = p_;
  }
}

bool Reader::parse_string(std::string& out) { return scan_string(&out, nullptr); }

// Escaped keys are decoded into the reused scratch_ buffer, so the view stays valid only until the
// next key is read.
bool Reader::parse_key(std::string_view& key) { return scan_string(&scratch_, &key); }

// Checks the JSON number grammar from p_, which callers have already seen to be '-' or a digit,
// and leaves p_ after the number. typed selects EOF messages for typed reads and invalid number
// for skipping.
bool Reader::scan_number(bool typed, const char*& start, bool& is_float) {
  start = p_;
  is_float = false;
  if (*p_ == '-') ++p_;
  if (p_ == end_) return fail_here(typed ? "EOF while parsing a value" : "invalid number");
  if (*p_ == '0') {
    ++p_;
    // A leading zero cannot be followed by a digit, so "012" fails at the '1'.
    if (p_ < end_ && is_digit(*p_)) return fail_peek("invalid number");
  } else if (is_digit(*p_)) {
    while (p_ < end_ && is_digit(*p_)) ++p_;
  } else {
    // A minus with no digit after it, as in "-a", fails at that byte.
    ++p_;
    return fail_here("invalid number");
  }
  if (p_ < end_ && *p_ == '.') {
    ++p_;
    is_float = true;
    if (!(p_ < end_ && is_digit(*p_)))
      return fail_peek(typed && p_ == end_ ? "EOF while parsing a value" : "invalid number");
    while (p_ < end_ && is_digit(*p_)) ++p_;
  }
  if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
    ++p_;
    is_float = true;
    if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (p_ == end_) return fail_here(typed ? "EOF while parsing a value" : "invalid number");
    // An exponent needs at least one digit: "1e+" at the end fails with EOF, and "1ex" fails at
    // the 'x'.
    if (!is_digit(*p_++)) return fail_here("invalid number");
    while (p_ < end_ && is_digit(*p_)) ++p_;
  }
  return true;
}

// Integers without a fraction or exponent become U64 when non-negative ("-0" included) and I64
// down to -2^63. Anything else falls through to double, so 18446744073709551616 is read as about
// 1.8e19.
bool Reader::parse_number(Number& out) {
  const char* start = nullptr;
  bool is_float = false;
  if (!scan_number(true, start, is_float)) return false;
  const bool negative = *start == '-';
  if (!is_float) {
    std::uint64_t u = 0;
    auto [ptr, ec] = std::from_chars(start + (negative ? 1 : 0), p_, u);
    if (ec == std::errc()) {
      if (!negative || u == 0) {
        out.kind = Number::Kind::U64;
        out.u = u;
        return true;
      }
      if (u <= (std::uint64_t{1} << 63)) {
        out.kind = Number::Kind::I64;
        // -2^63 is set directly because negating 2^63 as an int64 does not fit.
        out.i = u == (std::uint64_t{1} << 63) ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(u);
        return true;
      }
    }
  }
  out.kind = Number::Kind::F64;
  if (!to_double(start, p_, out.f)) return fail_here("number out of range");
  return true;
}

bool Reader::read_string(std::string& out, std::string_view expected) {
  const int c = peek_ws();
  if (c < 0) return fail_peek("EOF while parsing a value");
  if (c == '"') return parse_string(out);
  return invalid_type(expected);
}

bool Reader::read_bool(bool& out, std::string_view expected) {
  const int c = peek_ws();
  if (c < 0) return fail_peek("EOF while parsing a value");
  if (c == 't') {
    bump();
    out = true;
    return parse_ident("rue");
  }
  if (c == 'f') {
    bump();
    out = false;
    return parse_ident("alse");
  }
  return invalid_type(expected);
}

bool Reader::read_number(Number& out, std::string_view expected) {
  const int c = peek_ws();
  if (c < 0) return fail_peek("EOF while parsing a value");
  if (c == '-' || is_digit(c)) return parse_number(out);
  return invalid_type(expected);
}

// Integers are converted to double, so those above 2^53 round to the nearest representable value.
bool Reader::read_f64(double& out, std::string_view expected) {
  Number n;
  if (!read_number(n, expected)) return false;
  switch (n.kind) {
    case Number::Kind::U64: out = static_cast<double>(n.u); break;
    case Number::Kind::I64: out = static_cast<double>(n.i); break;
    case Number::Kind::F64: out = n.f; break;
  }
  return true;
}

// Consumes only a null; any other value is left for the caller, with was_null false.
bool Reader::read_null_if_present(bool& was_null) {
  was_null = false;
  if (peek_ws() != 'n') return true;
  bump();
  if (!parse_ident("ull")) return false;
  was_null = true;
  return true;
}

// Called before each element, with first initially true. A true result with has_next false means
// ']' is next, left for seq_end. "[1 2]" fails at the '2' and "[1,]" fails at the ']'.
bool Reader::seq_next(bool& first, bool& has_next) {
  int c = peek_ws();
  has_next = false;
  if (c == ']') return true;
  if (c == ',' && !first) {
    bump();
    c = peek_ws();
  } else if (c >= 0) {
    if (!first) return fail_peek("expected `,` or `]`");
    first = false;
  } else {
    return fail_peek("EOF while parsing a list");
  }
  if (c == ']') return fail_peek("trailing comma");
  if (c < 0) return fail_peek("EOF while parsing a value");
  has_next = true;
  return true;
}

// A pending comma means the array holds more elements than the caller read; it is reported as a
// trailing comma before ']' and as trailing characters otherwise.
bool Reader::seq_end() {
  const int c = peek_ws();
  if (c == ']') {
    bump();
    return true;
  }
  if (c == ',') {
    bump();
    return fail_peek(peek_ws() == ']' ? "trailing comma" : "trailing characters");
  }
  if (c < 0) return fail_peek("EOF while parsing a list");
  return fail_peek("trailing characters");
}

// Works like seq_next, but also requires each member to start with a quoted key, which the caller
// reads before calling colon.
bool Reader::map_next(bool& first, bool& has_next) {
  int c = peek_ws();
  has_next = false;
  if (c == '}') return true;
  if (c == ',' && !first) {
    bump();
    c = peek_ws();
  } else if (c >= 0) {
    if (!first) return fail_peek("expected `,` or `}`");
    first = false;
  } else {
    return fail_peek("EOF while parsing an object");
  }
  if (c == '"') {
    has_next = true;
    return true;
  }
  if (c == '}') return fail_peek("trailing comma");
  if (c < 0) return fail_peek("EOF while parsing a value");
  return fail_peek("key must be a string");
}

bool Reader::map_end() {
  const int c = peek_ws();
  if (c == '}') {
    bump();
    return true;
  }
  if (c == ',') return fail_peek("trailing comma");
  if (c < 0) return fail_peek("EOF while parsing an object");
  return fail_peek("trailing characters");
}

bool Reader::colon() {
  const int c = peek_ws();
  if (c == ':') {
    bump();
    return true;
  }
  if (c < 0) return fail_peek("EOF while parsing an object");
  return fail_peek("expected `:`");
}

// Skips one value without building it, keeping the open brackets in a string instead of recursing.
// With count_depth, that nesting counts against kMaxDepth together with depth_.
bool Reader::skip_value(bool count_depth) {
  std::string stack;  // the open arrays and objects, innermost last
  for (;;) {
    const int c = peek_ws();
    bool opened = false;
    switch (c) {
      case -1:
        return fail_peek("EOF while parsing a value");
      case 'n':
        bump();
        if (!parse_ident("ull")) return false;
        break;
      case 't':
        bump();
        if (!parse_ident("rue")) return false;
        break;
      case 'f':
        bump();
        if (!parse_ident("alse")) return false;
        break;
      case '"':
        if (!scan_string(nullptr, nullptr)) return false;
        break;
      case '[':
      case '{':
        if (count_depth && depth_ + static_cast<int>(stack.size()) >= kMaxDepth)
          return fail_peek("recursion limit exceeded");
        stack += static_cast<char>(c);
        bump();
        opened = true;
        break;
      default:
        if (c == '-' || is_digit(c)) {
          const char* start = nullptr;
          bool is_float = false;
          if (!scan_number(false, start, is_float)) return false;
          break;
        }
        return fail_peek("expected value");
    }
    if (stack.empty()) return true;
    // No comma may follow an opening bracket; after a finished value, a comma or a matching closer
    // must come next.
    bool accept_comma = !opened;
    for (;;) {
      const char frame = stack.back();
      const int d = peek_ws();
      if (d == ',' && accept_comma) {
        bump();
        break;
      }
      // A closer must match the innermost open bracket; closing it completes a value of the
      // enclosing container, so a comma may then follow.
      if ((d == ']' && frame == '[') || (d == '}' && frame == '{')) {
        bump();
        stack.pop_back();
        if (stack.empty()) return true;
        accept_comma = true;
        continue;
      }
      if (d < 0) return fail_peek(frame == '[' ? "EOF while parsing a list" : "EOF while parsing an object");
      if (accept_comma) return fail_peek(frame == '[' ? "expected `,` or `]`" : "expected `,` or `}`");
      break;
    }
    // Inside an object, each next member's key and colon are read here, so the loop's next pass
    // reads the value.
    if (stack.back() == '{') {
      const int d = peek_ws();
      if (d < 0) return fail_peek("EOF while parsing an object");
      if (d != '"') return fail_peek("key must be a string");
      if (!scan_string(nullptr, nullptr)) return false;
      if (!colon()) return false;
    }
  }
}

bool Reader::finish() {
  if (peek_ws() >= 0) return fail_peek("trailing characters");
  return true;
}

// ---------------------------------------------------------------------------------------------
// Generic values

bool read_value(Reader& r, Value& out) {
  // Builds a generic Value by recursing on the first byte; arrays and objects call enter before
  // their bracket is consumed and leave once it is closed.
  const int c = r.peek_ws();
  switch (c) {
    case -1:
      return r.fail_peek("EOF while parsing a value");
    case 'n': {
      bool was_null = false;
      if (!r.read_null_if_present(was_null)) return false;
      out.data = nullptr;
      return true;
    }
    case 't':
    case 'f': {
      bool b = false;
      if (!r.read_bool(b)) return false;
      out.data = b;
      return true;
    }
    case '"': {
      std::string s;
      if (!r.parse_string(s)) return false;
      out.data = std::move(s);
      return true;
    }
    case '[': {
      if (!r.enter()) return false;
      r.bump();
      Value::Array items;
      bool first = true, more = false;
      while (r.seq_next(first, more) && more) {
        // make_room is consulted before each element is appended; a false answer ends the read.
        if (!make_room(r, items)) return false;
        items.emplace_back();
        if (!read_value(r, items.back())) return false;
      }
      // failed() tells a loop stopped by an error apart from one stopped at ']'.
      if (r.failed() || !r.seq_end()) return false;
      r.leave();
      out.data = std::move(items);
      return true;
    }
    case '{': {
      if (!r.enter()) return false;
      r.bump();
      Value::Object members;
      bool first = true, more = false;
      while (r.map_next(first, more) && more) {
        std::string key;
        // Keys use parse_string rather than parse_key because they are moved into the map; each
        // member is charged map_node_cost before its value is read.
        if (!r.parse_string(key) || !r.colon() || !r.charge(map_node_cost<Value::Object>())) return false;
        Value v;
        if (!read_value(r, v)) return false;
        // For a repeated key the later value replaces the earlier one, so {"a":1,"a":2} keeps 2.
        members.insert_or_assign(std::move(key), std::move(v));
      }
      if (r.failed() || !r.map_end()) return false;
      r.leave();
      out.data = std::move(members);
      return true;
    }
    default:
      if (c == '-' || is_digit(c)) {
        Number n;
        if (!r.parse_number(n)) return false;
        switch (n.kind) {
          case Number::Kind::U64: out.data = n.u; break;
          case Number::Kind::I64: out.data = n.i; break;
          case Number::Kind::F64: out.data = n.f; break;
        }
        return true;
      }
      return r.fail_peek("expected value");
  }
}

std::expected<Value, Error> parse(std::string_view text) {
  Reader r(text);
  Value v;
  // The whole text must be one value plus whitespace; otherwise the reader's recorded error is
  // returned.
  if (!read_value(r, v) || !r.finish()) return std::unexpected(r.take_error());
  return v;
}

std::string to_text(const Value& v) {
  std::string out;
  Writer w(out);
  w.value(v);
  return out;
}

std::string to_pretty_text(const Value& v) {
  std::string out;
  Writer w(out, true);
  w.value(v);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Writer

void Writer::open(char c) {
  // Each open container pushes a flag that stays true until its first item is written.
  out_ += c;
  first_.push_back(true);
}

void Writer::close(char c) {
  const bool empty = first_.back();
  first_.pop_back();
  // Only a non-empty container gets a line break before its closer, indented at the parent's
  // level, so an empty one stays "[]" or "{}".
  if (pretty_ && !empty) {
    out_ += '\n';
    out_.append(first_.size() * 2, ' ');
  }
  out_ += c;
}

void Writer::separate() {
  if (first_.empty()) return;
  // In pretty mode, {"a":1} puts the key after a line break and 2 spaces, and close adds a line
  // break before the brace, giving three lines.
  if (!first_.back()) out_ += ',';
  first_.back() = false;
  if (pretty_) {
    out_ += '\n';
    out_.append(first_.size() * 2, ' ');
  }
}

void Writer::key(std::string_view k) {
  separate();
  append_escaped(out_, k);
  out_ += pretty_ ? ": " : ":";
}

void Writer::element() { separate(); }

void Writer::u64(std::uint64_t v) {
  // 24 bytes hold the 20 digits of the largest uint64 and the 20 characters of the smallest int64.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, end);
}

void Writer::i64(std::int64_t v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, end);
}

void Writer::string(std::string_view s) { append_escaped(out_, s); }

void Writer::value(const Value& v) {
  std::visit(
      [this](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          null();
        } else if constexpr (std::is_same_v<T, bool>) {
          boolean(x);
        } else if constexpr (std::is_same_v<T, std::uint64_t>) {
          u64(x);
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          i64(x);
        } else if constexpr (std::is_same_v<T, double>) {
          f64(x);
        } else if constexpr (std::is_same_v<T, std::string>) {
          string(x);
        } else if constexpr (std::is_same_v<T, Value::Array>) {
          begin_array();
          for (const auto& e : x) {
            element();
            value(e);
          }
          end_array();
        } else {
          begin_object();
          for (const auto& [k, e] : x) {
            key(k);
            value(e);
          }
          end_object();
        }
      },
      v.data);
}

}  // namespace tarvelo::json
