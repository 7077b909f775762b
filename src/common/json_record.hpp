#pragma once
// Typed records over the JSON engine, each declared once as a table of fields.
//
//   struct ApiErrorBody {
//     std::optional<std::string> error;
//     std::optional<std::string> message;
//     static constexpr auto describe() {
//       return json::record("ApiErrorBody",
//                           json::optional("error", &ApiErrorBody::error),
//                           json::optional("message", &ApiErrorBody::message));
//     }
//   };
//
//   auto body = json::from_text<ApiErrorBody>(text);   // std::expected<ApiErrorBody, json::Error>
//   std::string out = json::to_text(body);             // compact JSON, keys in declaration order
//   std::string log = json::debug_form(body);          // ApiErrorBody { error: None, message: Some("x") }
//
// Reading rules (for every record, nested ones included):
//   - object form: keys matched byte for byte (also against a field's aliases); unknown keys are
//     skipped with their value (any depth, still checked for syntax); a field given twice is
//     "duplicate field `key`"; after "}" an unset optional field is absent, a defaulted one takes
//     its default and the first unset required one is "missing field `key`";
//   - array form: the fields' values by position; a missing position takes the default of a
//     defaulted field, leaves an optional field marked `absent_when_short()` absent and is
//     "invalid length {i}, expected struct Name with N elements" otherwise; an extra element is
//     "trailing characters";
//   - null is accepted only by optional fields (absent); defaults never replace a null;
//   - every array and object read counts one nesting level; the 128th fails.
// Writing: compact objects, keys in declaration order; an absent optional field is left out, or
// written as null when it was declared `nullable`.

#include <array>
#include <concepts>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/json.hpp"

namespace tarvelo::json {

enum class Presence : std::uint8_t { Required, Optional, Defaulted };

// Marks a default made by value-initialisation ("", 0, false, empty list).
struct ValueInit {};

template <class R, class M, class D = ValueInit>
struct FieldDesc {
  using record_type = R;
  using member_type = M;

  std::string_view key;
  M R::*member;
  Presence presence;
  D fallback{};
  std::array<std::string_view, 2> aliases{};
  bool absent_when_short = false;  // optional: a missing array position leaves it absent
  bool write_null = false;         // optional: written as null when absent instead of left out
  bool secret = false;             // shortened in the log form

  // Another key accepted for this field when reading (messages still name `key`).
  constexpr FieldDesc also(std::string_view alias) const {
    FieldDesc f = *this;
    (f.aliases[0].empty() ? f.aliases[0] : f.aliases[1]) = alias;
    return f;
  }
  constexpr FieldDesc absent_if_short() const {
    FieldDesc f = *this;
    f.absent_when_short = true;
    return f;
  }
  constexpr FieldDesc hidden() const {
    FieldDesc f = *this;
    f.secret = true;
    return f;
  }
  constexpr bool matches(std::string_view k) const {
    return k == key || (!aliases[0].empty() && k == aliases[0]) || (!aliases[1].empty() && k == aliases[1]);
  }
};

template <class... F>
struct RecordDesc {
  std::string_view name;
  std::tuple<F...> fields;
  static constexpr std::size_t size = sizeof...(F);
};

template <class... F>
constexpr RecordDesc<F...> record(std::string_view name, F... fields) {
  return RecordDesc<F...>{name, std::tuple<F...>(fields...)};
}

// A field that must be given.
template <class R, class M>
constexpr FieldDesc<R, M> required(std::string_view key, M R::*member) {
  return {key, member, Presence::Required};
}
// A field that may be missing or null (absent); left out of written bodies when absent.
template <class R, class M>
constexpr FieldDesc<R, M> optional(std::string_view key, M R::*member) {
  return {key, member, Presence::Optional};
}
// Like `optional`, but written as null when absent (the IPC events' form).
template <class R, class M>
constexpr FieldDesc<R, M> nullable(std::string_view key, M R::*member) {
  FieldDesc<R, M> f{key, member, Presence::Optional};
  f.write_null = true;
  return f;
}
// A field that takes "", 0, false or an empty list when missing.
template <class R, class M>
constexpr FieldDesc<R, M> defaulted(std::string_view key, M R::*member) {
  return {key, member, Presence::Defaulted};
}
// A field that takes the given value when missing.
template <class R, class M, class D>
constexpr FieldDesc<R, M, D> defaulted(std::string_view key, M R::*member, D value) {
  return {key, member, Presence::Defaulted, value};
}

template <class T>
concept Record = requires { T::describe(); };

// The value codecs: reading, writing and the log (debug) form of each value type.
template <class T>
struct Codec;

template <>
struct Codec<std::string> {
  static std::string expected() { return "a string"; }
  static bool read(Reader& r, std::string& v) { return r.read_string(v); }
  static void write(Writer& w, const std::string& v) { w.string(v); }
  static void debug(std::string& out, const std::string& v) { append_debug_string(out, v); }
};

template <>
struct Codec<bool> {
  static std::string expected() { return "a boolean"; }
  static bool read(Reader& r, bool& v) { return r.read_bool(v); }
  static void write(Writer& w, bool v) { w.boolean(v); }
  static void debug(std::string& out, bool v) { out += v ? "true" : "false"; }
};

template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
struct Codec<T> {
  static std::string expected() { return fmt::format("{}{}", std::is_signed_v<T> ? 'i' : 'u', sizeof(T) * 8); }
  static bool read(Reader& r, T& v) { return r.read_integer(v, expected()); }
  static void write(Writer& w, T v) {
    if constexpr (std::is_signed_v<T>) {
      w.i64(v);
    } else {
      w.u64(v);
    }
  }
  static void debug(std::string& out, T v) { out += fmt::format("{}", v); }
};

template <>
struct Codec<double> {
  static std::string expected() { return "f64"; }
  static bool read(Reader& r, double& v) { return r.read_f64(v); }
  static void write(Writer& w, double v) { w.f64(v); }
  static void debug(std::string& out, double v) { out += format_f64(v); }
};

template <>
struct Codec<Value> {
  static std::string expected() { return "any valid JSON value"; }
  static bool read(Reader& r, Value& v) { return read_value(r, v); }
  static void write(Writer& w, const Value& v) { w.value(v); }
  static void debug(std::string& out, const Value& v) { out += to_text(v); }
};

template <class T>
struct Codec<std::vector<T>> {
  static std::string expected() { return "a sequence"; }
  static bool read(Reader& r, std::vector<T>& v) {
    const int c = r.peek_ws();
    if (c < 0) return r.fail_peek("EOF while parsing a value");
    if (c != '[') return r.invalid_type("a sequence");
    if (!r.enter()) return false;
    r.bump();
    v.clear();
    bool first = true, more = false;
    while (r.seq_next(first, more) && more) {
      if (!make_room(r, v)) return false;
      v.emplace_back();
      if (!Codec<T>::read(r, v.back())) return false;
    }
    if (r.failed() || !r.seq_end()) return false;
    r.leave();
    return true;
  }
  static void write(Writer& w, const std::vector<T>& v) {
    w.begin_array();
    for (const auto& e : v) {
      w.element();
      Codec<T>::write(w, e);
    }
    w.end_array();
  }
  static void debug(std::string& out, const std::vector<T>& v) {
    out += '[';
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i) out += ", ";
      Codec<T>::debug(out, v[i]);
    }
    out += ']';
  }
};

// An object mapping keys to values; a repeated key keeps its last value.
template <class T>
struct Codec<std::map<std::string, T>> {
  static std::string expected() { return "a map"; }
  static bool read(Reader& r, std::map<std::string, T>& v) {
    const int c = r.peek_ws();
    if (c < 0) return r.fail_peek("EOF while parsing a value");
    if (c != '{') return r.invalid_type("a map");
    if (!r.enter()) return false;
    r.bump();
    v.clear();
    bool first = true, more = false;
    while (r.map_next(first, more) && more) {
      std::string key;
      T value{};
      if (!r.parse_string(key) || !r.colon() || !r.charge(map_node_cost<std::map<std::string, T>>()) ||
          !Codec<T>::read(r, value))
        return false;
      v.insert_or_assign(std::move(key), std::move(value));
    }
    if (r.failed() || !r.map_end()) return false;
    r.leave();
    return true;
  }
  static void write(Writer& w, const std::map<std::string, T>& v) {
    w.begin_object();
    for (const auto& [k, e] : v) {
      w.key(k);
      Codec<T>::write(w, e);
    }
    w.end_object();
  }
  static void debug(std::string& out, const std::map<std::string, T>& v) {
    out += '{';
    bool first = true;
    for (const auto& [k, e] : v) {
      if (!first) out += ", ";
      first = false;
      append_debug_string(out, k);
      out += ": ";
      Codec<T>::debug(out, e);
    }
    out += '}';
  }
};

// Enumerations written as their wire names. An enumeration opts in with the free functions
// `wire_name(E)` and `log_name(E)` (found by argument-dependent lookup); reading also needs
// `bool parse_wire_name(std::string_view, E&)`.
template <class E>
  requires(std::is_enum_v<E> && requires(E e) {
    { wire_name(e) } -> std::convertible_to<std::string_view>;
  })
struct Codec<E> {
  static std::string expected() { return "a string"; }
  static bool read(Reader& r, E& v) {
    std::string s;
    if (!r.read_string(s)) return false;
    if (parse_wire_name(s, v)) return true;
    return r.fail_here(fmt::format("unknown variant `{}`", s));
  }
  static void write(Writer& w, E v) { w.string(wire_name(v)); }
  static void debug(std::string& out, E v) { out += log_name(v); }
};

namespace detail {

template <class M>
struct Unwrap {
  using type = M;
};
template <class T>
struct Unwrap<std::optional<T>> {
  using type = T;
};
template <class M>
using value_type_of = typename Unwrap<M>::type;

template <class T>
inline constexpr bool is_optional_v = false;
template <class T>
inline constexpr bool is_optional_v<std::optional<T>> = true;

// A secret text in the log form: its first 8 characters and "…"; a short one shows only "…".
std::string shorten_secret(std::string_view text);

template <class F>
void apply_default(const F& f, typename F::record_type& out) {
  using M = typename F::member_type;
  if constexpr (std::is_same_v<std::remove_cvref_t<decltype(f.fallback)>, ValueInit>) {
    out.*f.member = M{};
  } else {
    out.*f.member = M(f.fallback);
  }
}

// Reads the value of one field at the reader's position.
template <class F>
bool read_field(Reader& r, const F& f, typename F::record_type& out) {
  using M = typename F::member_type;
  if constexpr (is_optional_v<M>) {
    bool was_null = false;
    if (!r.read_null_if_present(was_null)) return false;
    if (was_null) {
      (out.*f.member).reset();
      return true;
    }
    auto& slot = (out.*f.member).emplace();
    return Codec<value_type_of<M>>::read(r, slot);
  } else {
    return Codec<M>::read(r, out.*f.member);
  }
}

// Reads a record whose name and fields are `desc` into `out`.
template <class R, class Desc>
bool read_record(Reader& r, const Desc& desc, R& out) {
  constexpr std::size_t N = Desc::size;
  static_assert(N <= 64, "a record has at most 64 fields");
  const int c = r.peek_ws();
  if (c < 0) return r.fail_peek("EOF while parsing a value");
  if (c != '{' && c != '[') return r.invalid_type(fmt::format("struct {}", desc.name));
  if (!r.enter()) return false;
  r.bump();
  bool first = true, more = false;
  if (c == '{') {
    std::uint64_t seen = 0;
    while (r.map_next(first, more) && more) {
      std::string_view key;
      if (!r.parse_key(key)) return false;
      // The key, then its ":", then the duplicate check, which points just after the key.
      const std::size_t key_end = r.offset();
      if (!r.colon()) return false;
      bool matched = false, ok = true;
      [&]<std::size_t... I>(std::index_sequence<I...>) {
        (void)((std::get<I>(desc.fields).matches(key)
                    ? (matched = true,
                       ((seen >> I) & 1)
                           ? (ok = r.fail_at_offset(key_end,
                                                    fmt::format("duplicate field `{}`", std::get<I>(desc.fields).key)))
                           : (seen |= std::uint64_t{1} << I, ok = read_field(r, std::get<I>(desc.fields), out)),
                       true)
                    : false) ||
               ...);
      }(std::make_index_sequence<N>{});
      if (!ok) return false;
      if (!matched && !r.skip_value()) return false;
    }
    if (r.failed() || !r.map_end()) return false;
    bool ok = true;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (void)((((seen >> I) & 1) ? true : [&] {
        const auto& f = std::get<I>(desc.fields);
        switch (f.presence) {
          case Presence::Optional:
            if constexpr (is_optional_v<typename std::remove_cvref_t<decltype(f)>::member_type>)
              (out.*f.member).reset();
            return true;
          case Presence::Defaulted:
            apply_default(f, out);
            return true;
          case Presence::Required:
            break;
        }
        ok = r.fail_here(fmt::format("missing field `{}`", f.key));
        return false;
      }()) && ...);
    }(std::make_index_sequence<N>{});
    if (!ok) return false;
  } else {
    bool ok = true;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (void)(([&] {
        const auto& f = std::get<I>(desc.fields);
        if (!r.seq_next(first, more)) return ok = false;
        if (more) return ok = read_field(r, f, out);
        if (f.presence == Presence::Defaulted) {
          apply_default(f, out);
          return true;
        }
        if (f.presence == Presence::Optional && f.absent_when_short) {
          if constexpr (is_optional_v<typename std::remove_cvref_t<decltype(f)>::member_type>)
            (out.*f.member).reset();
          return true;
        }
        if (r.peek_ws() == ']') r.bump();
        return ok = r.fail_here(fmt::format("invalid length {}, expected struct {} with {} element{}", I, desc.name,
                                            N, N == 1 ? "" : "s"));
      }()) && ...);
    }(std::make_index_sequence<N>{});
    if (!ok || !r.seq_end()) return false;
  }
  r.leave();
  return true;
}

// Writes the members of a record (without the braces) in declaration order.
template <class R, class Desc>
void write_fields(Writer& w, const Desc& desc, const R& v) {
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              using M = typename std::remove_cvref_t<decltype(f)>::member_type;
              const auto& m = v.*f.member;
              if constexpr (is_optional_v<M>) {
                if (!m) {
                  if (f.write_null) {
                    w.key(f.key);
                    w.null();
                  }
                  return;
                }
                w.key(f.key);
                Codec<value_type_of<M>>::write(w, *m);
              } else {
                w.key(f.key);
                Codec<M>::write(w, m);
              }
            }(),
            ...);
      },
      desc.fields);
}

template <class R, class Desc>
void write_record(Writer& w, const Desc& desc, const R& v) {
  w.begin_object();
  write_fields(w, desc, v);
  w.end_object();
}

// The debug form: "Name { key: value, ... }", or the name alone for a record without fields.
template <class R, class Desc>
void debug_record(std::string& out, const Desc& desc, const R& v) {
  out += desc.name;
  if constexpr (Desc::size > 0) {
    out += " { ";
    bool first = true;
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                using M = typename std::remove_cvref_t<decltype(f)>::member_type;
                if (!first) out += ", ";
                first = false;
                out += f.key;
                out += ": ";
                const auto& m = v.*f.member;
                if constexpr (is_optional_v<M>) {
                  if (!m) {
                    out += "None";
                    return;
                  }
                  out += "Some(";
                  if constexpr (std::is_same_v<value_type_of<M>, std::string>) {
                    if (f.secret) {
                      append_debug_string(out, shorten_secret(*m));
                    } else {
                      Codec<std::string>::debug(out, *m);
                    }
                  } else {
                    Codec<value_type_of<M>>::debug(out, *m);
                  }
                  out += ')';
                } else if constexpr (std::is_same_v<M, std::string>) {
                  if (f.secret) {
                    append_debug_string(out, shorten_secret(m));
                  } else {
                    Codec<std::string>::debug(out, m);
                  }
                } else {
                  Codec<M>::debug(out, m);
                }
              }(),
              ...);
        },
        desc.fields);
    out += " }";
  }
}

}  // namespace detail

template <Record R>
struct Codec<R> {
  static std::string expected() { return fmt::format("struct {}", R::describe().name); }
  static bool read(Reader& r, R& v) {
    static constexpr auto desc = R::describe();
    return detail::read_record(r, desc, v);
  }
  static void write(Writer& w, const R& v) {
    static constexpr auto desc = R::describe();
    detail::write_record(w, desc, v);
  }
  static void debug(std::string& out, const R& v) {
    static constexpr auto desc = R::describe();
    detail::debug_record(out, desc, v);
  }
};

// Reads one whole text as `T`: exactly one value, whitespace around it allowed.
template <class T>
std::expected<T, Error> from_text(std::string_view text) {
  Reader r(text);
  T value{};
  if (!Codec<T>::read(r, value) || !r.finish()) return std::unexpected(r.take_error());
  return value;
}

// The compact text of a value.
template <class T>
std::string to_text(const T& value) {
  std::string out;
  Writer w(out);
  Codec<T>::write(w, value);
  return out;
}

// Appends the compact text of a value.
template <class T>
void append_text(std::string& out, const T& value) {
  Writer w(out);
  Codec<T>::write(w, value);
}

// The indented text of a value (2 spaces per level, ": " after keys, no final line break).
template <class T>
std::string to_pretty_text(const T& value) {
  std::string out;
  Writer w(out, true);
  Codec<T>::write(w, value);
  return out;
}

// The one-line log form of a value ("Name { key: \"text\", list: [..], opt: None }").
template <class T>
std::string debug_form(const T& value) {
  std::string out;
  Codec<T>::debug(out, value);
  return out;
}

}  // namespace tarvelo::json
