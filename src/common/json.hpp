#pragma once
// The JSON engine of the service's records: a strict reader and a writer of our own.
//
// Backend answers and IPC frames are read with an exact error model (message texts, "line {}
// column {}" positions, duplicate and missing fields, a nesting limit), which is part of what the
// user interface sees, so the reading rules live here rather than in a general-purpose library.
//
// This header holds the generic pieces: the error, the generic value, the byte-level reader and
// the writer. Typed records are declared once with the field tables of "common/json_record.hpp".
//
// Nothing here does I/O or keeps global state; every function works on the text it is given.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "common/error.hpp"

namespace tarvelo::json {

// A failed read: the reader's message and where it stopped. `line` is 0 for an error that has no
// position (the IPC reader's errors about content it had already held); otherwise line counts from
// 1 and column is the number of bytes from the start of that line.
struct Error {
  std::string message;
  std::size_t line = 0;
  std::size_t column = 0;

  // "{message} at line {line} column {column}", or the message alone when there is no position.
  // The text never holds the document that was read.
  std::string to_string() const;
  // The same text as a project error (for cause chains).
  tarvelo::Error to_error() const { return tarvelo::Error(to_string()); }
  operator tarvelo::Error() const { return to_error(); }  // NOLINT: implicit on purpose
  friend bool operator==(const Error&, const Error&) = default;
};

// A generic JSON value. Integer literals that fit are held as unsigned (non-negative) or signed
// (negative) 64-bit integers, every other number as a double. Objects keep one value per key, in
// ascending byte order of the keys; a repeated key keeps its last value.
struct Value {
  using Array = std::vector<Value>;
  using Object = std::map<std::string, Value, std::less<>>;
  std::variant<std::nullptr_t, bool, std::uint64_t, std::int64_t, double, std::string, Array, Object> data;

  Value() : data(nullptr) {}
  template <class T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, Value> && !std::is_same_v<std::remove_cvref_t<T>, int> &&
             std::is_constructible_v<decltype(data), T &&>)
  Value(T&& v) : data(std::forward<T>(v)) {}  // NOLINT: implicit on purpose
  Value(const char* s) : data(std::string(s)) {}
  Value(int v) : data(v < 0 ? decltype(data)(std::int64_t{v}) : decltype(data)(std::uint64_t(v))) {}

  bool is_null() const { return std::holds_alternative<std::nullptr_t>(data); }
  const Object* as_object() const { return std::get_if<Object>(&data); }
  const Array* as_array() const { return std::get_if<Array>(&data); }
  const std::string* as_string() const { return std::get_if<std::string>(&data); }

  friend bool operator==(const Value&, const Value&) = default;
};

// One JSON number as read.
struct Number {
  enum class Kind : std::uint8_t { U64, I64, F64 } kind = Kind::U64;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
};

// The shortest decimal text that reads back as `value`, in the layout of the writer: "1.5",
// "3.0", "20000000000.0", "1e16", "1.5e-7", "0.0001", "-0.0". Non-finite values give "null".
std::string format_f64(double value);

// The same digits written out without an exponent, ".0" added to a whole number, as the reader's
// messages name a number: "1.5", "1000.0", "18446744073709552000.0", "0.00000015".
std::string format_f64_plain(double value);

// What the reader's messages call a number that stood in the text: "integer `{}`" or
// "floating point `{}`".
std::string describe_number(const Number& n);

// A text in the debug notation of the log lines: double quotes, with quotation marks,
// backslashes and control characters escaped ("\n", "\t", "\r", "\0", "\u{1b}").
void append_debug_string(std::string& out, std::string_view text);

// Reads a JSON text byte by byte. Every operation returns false once the read has failed; the first
// failure is kept and reported by `error()`.
class Reader {
 public:
  static constexpr int kMaxDepth = 127;
  // What the values read from one text may take in memory: this many bytes per byte of text,
  // plus a floor for small texts. A realistic answer needs about 6 bytes per byte (a list of rule
  // sets with generic rules); a text built to expand (a long list of one-digit numbers, 56 bytes
  // of generic value per 2 bytes of text) is refused with "memory limit exceeded" instead of
  // taking 30 times its size. Counted: the capacity of the lists and the nodes of the maps built
  // (strings are bounded by the text itself).
  static constexpr std::size_t kMemoryPerTextByte = 10;
  static constexpr std::size_t kMemoryFloor = std::size_t{4} << 20;

  explicit Reader(std::string_view text)
      : begin_(text.data()),
        p_(text.data()),
        end_(text.data() + text.size()),
        budget_(text.size() * kMemoryPerTextByte + kMemoryFloor) {}

  // --- position and bytes
  std::size_t offset() const { return static_cast<std::size_t>(p_ - begin_); }
  void seek(std::size_t offset) { p_ = begin_ + offset; }
  std::string_view text() const { return {begin_, static_cast<std::size_t>(end_ - begin_)}; }
  int peek() const { return p_ < end_ ? static_cast<unsigned char>(*p_) : -1; }
  void bump() { ++p_; }
  // Skips whitespace (space, tab, line feed, carriage return) and peeks; -1 at the end.
  int peek_ws() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\t' || *p_ == '\r')) ++p_;
    return peek();
  }

  // --- failures (each returns false)
  // Positioned just after the byte that would be read next (or at the end of the text).
  bool fail_peek(std::string_view message);
  // Positioned at the point reached.
  bool fail_here(std::string message);
  // Positioned at `offset` (a point the reader passed earlier).
  bool fail_at_offset(std::size_t offset, std::string message);
  // "invalid type: {found}, expected {expected}" for the value that stands at the next position:
  // a scalar is read first (and a malformed one fails with its syntax message instead).
  bool invalid_type(std::string_view expected);
  bool invalid_value(const Number& found, std::string_view expected);
  bool failed() const { return failed_; }
  const Error& error() const { return error_; }
  Error take_error() { return std::move(error_); }
  void clear_error() { failed_ = false; error_ = {}; }

  // --- memory: the values built account for what they take ("memory limit exceeded" past the
  // budget, positioned at the point reached)
  bool charge(std::size_t bytes) {
    if (!failed_ && bytes <= budget_) {
      budget_ -= bytes;
      return true;
    }
    return charge_slow(bytes);
  }
  std::size_t memory_budget() const { return budget_; }
  void set_memory_budget(std::size_t bytes) { budget_ = bytes; }

  // --- nesting: called with the opening bracket as the next byte (not consumed)
  bool enter() {
    if (depth_ >= kMaxDepth) return fail_peek("recursion limit exceeded");
    ++depth_;
    return true;
  }
  void leave() { --depth_; }
  int depth() const { return depth_; }
  void set_depth(int depth) { depth_ = depth; }

  // --- scalars; each skips leading whitespace and fails on a value of another kind
  bool read_string(std::string& out, std::string_view expected = "a string");
  bool read_bool(bool& out, std::string_view expected = "a boolean");
  // Any JSON number; fails with the invalid-type message for other values.
  bool read_number(Number& out, std::string_view expected);
  template <class T>
  bool read_integer(T& out, std::string_view expected);
  bool read_f64(double& out, std::string_view expected = "f64");
  // Reads "null" when it stands next: true with `was_null` set, after consuming it.
  bool read_null_if_present(bool& was_null);

  // --- the string at the next position ('"' expected as next byte); escapes decoded into `out`.
  bool parse_string(std::string& out);
  // A key: like parse_string, but the result may point into the text (no copy without escapes).
  bool parse_key(std::string_view& key);
  // A number at the next position ("-" or a digit as next byte).
  bool parse_number(Number& out);

  // --- containers (after `enter()` and the opening bracket consumed)
  // Whether another element follows; `first` is cleared on the first call.
  bool seq_next(bool& first, bool& has_next);
  // Consumes "]" after the last element read ("trailing characters" for a further element).
  bool seq_end();
  // Whether another key follows (its opening quote is the next byte).
  bool map_next(bool& first, bool& has_next);
  bool map_end();
  bool colon();

  // Skips one well-formed value without building it. `count_depth` makes its arrays and objects
  // count toward the nesting limit; otherwise any depth is skipped (iteratively, no recursion).
  bool skip_value(bool count_depth = false);

  // Whitespace only may follow; "trailing characters" otherwise.
  bool finish();

 private:
  bool fail_at(const char* where, std::string message);
  bool charge_slow(std::size_t bytes);
  bool scan_string(std::string* out, std::string_view* view);
  bool scan_number(bool typed, const char*& start, bool& is_float);
  bool parse_ident(const char* rest);
  bool skip_string();

  const char* begin_;
  const char* p_;
  const char* end_;
  int depth_ = 0;
  std::size_t budget_;
  bool failed_ = false;
  Error error_;
  std::string scratch_;
};

template <class T>
bool Reader::read_integer(T& out, std::string_view expected) {
  Number n;
  if (!read_number(n, expected)) return false;
  switch (n.kind) {
    case Number::Kind::F64:
      return fail_here(fmt::format("invalid type: {}, expected {}", describe_number(n), expected));
    case Number::Kind::U64:
      if (n.u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return invalid_value(n, expected);
      out = static_cast<T>(n.u);
      return true;
    case Number::Kind::I64:
      if constexpr (std::is_unsigned_v<T>) {
        return invalid_value(n, expected);
      } else {
        if (n.i < static_cast<std::int64_t>(std::numeric_limits<T>::min())) return invalid_value(n, expected);
        out = static_cast<T>(n.i);
        return true;
      }
  }
  return false;
}

// Makes room for one more element of a list being read, charging the reader for the capacity it
// adds (the list grows by half its size at least, 4 elements at first).
template <class T>
bool make_room(Reader& r, std::vector<T>& v) {
  if (v.size() < v.capacity()) return true;
  const std::size_t more = v.capacity() < 4 ? 4 : v.capacity();
  if (!r.charge(more * sizeof(T))) return false;
  v.reserve(v.capacity() + more);
  return true;
}

// What one member of a map being read takes: the node with its key and value.
template <class Map>
constexpr std::size_t map_node_cost() {
  return sizeof(typename Map::value_type) + 4 * sizeof(void*);
}

// Writes JSON into a caller's string, compactly or with a 2-space indent.
class Writer {
 public:
  explicit Writer(std::string& out, bool pretty = false) : out_(out), pretty_(pretty) {}

  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }
  // Before each member of an object: separator, indentation, the key and the colon.
  void key(std::string_view k);
  // Before each element of an array.
  void element();

  void null() { out_ += "null"; }
  void boolean(bool v) { out_ += v ? "true" : "false"; }
  void u64(std::uint64_t v);
  void i64(std::int64_t v);
  void f64(double v) { out_ += format_f64(v); }
  void string(std::string_view s);
  void value(const Value& v);

  std::string& out() { return out_; }

 private:
  void open(char c);
  void close(char c);
  void separate();
  std::string& out_;
  bool pretty_;
  std::vector<bool> first_;  // per open container: no member written yet
};

// Appends `text` as a JSON string: quotation mark and backslash escaped, \b \t \n \f \r for those
// controls, \u00XX for the other characters below U+0020; everything else (slash, DEL, non-ASCII)
// as it is.
void append_escaped(std::string& out, std::string_view text);

// Reads one whole text as a generic value (whitespace only after it).
std::expected<Value, Error> parse(std::string_view text);
// Reads a generic value at the reader's position (nesting counted).
bool read_value(Reader& r, Value& out);
// Compact text of a value.
std::string to_text(const Value& v);
// Indented text of a value (2 spaces, ": " after keys, no final line break).
std::string to_pretty_text(const Value& v);

}  // namespace tarvelo::json

template <>
struct fmt::formatter<tarvelo::json::Error> : fmt::formatter<std::string_view> {
  auto format(const tarvelo::json::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
  }
};
