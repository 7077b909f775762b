/*
 * Parses one frame's JSON into an `IpcCommand` in two passes. The first pass walks the outer
 * object or array, finds the kind's wire name, and records where each other member's value starts
 * while skipping it. The second pass fills the chosen kind's fields by re-reading those spans with
 * a fresh reader; holding spans is needed because "type" may come after the fields. The wire-name
 * table and the builder table are generated from the `Kind` variant, so both follow its declared
 * order. The file also maps the rule and status enums to wire and log names and reads `RuleAction`
 * in its two shapes.
 */
#include "ipc/records_command.hpp"

#include <array>
#include <optional>

#include <fmt/format.h>

namespace tarvelo::ipc {

namespace {

// A member of the command object held (as a span of the frame's text) until the kind is known.
struct Held {
  // Empty in the array form, where position alone decides the field.
  std::string key;
  // Offset of the value's first non-whitespace byte in the frame text.
  std::size_t begin;
};

template <std::size_t... I>
constexpr std::array<std::string_view, sizeof...(I)> wire_names(std::index_sequence<I...>) {
  // Entry i is the static `wire` of variant alternative i, so a matched index is also the variant
  // index.
  return {std::variant_alternative_t<I, IpcCommand::Kind>::wire...};
}
constexpr auto kWireNames = wire_names(std::make_index_sequence<IpcCommand::kKinds>{});

// Lists every wire name in declared order, e.g. "unknown variant `x`, expected one of `connect`,
// `disconnect`, ..." through `check_update`.
std::string unknown_kind(std::string_view name) {
  std::string expected;
  for (std::size_t i = 0; i < kWireNames.size(); ++i) {
    if (i) expected += ", ";
    expected += fmt::format("`{}`", kWireNames[i]);
  }
  return fmt::format("unknown variant `{}`, expected one of {}", name, expected);
}

// Reads the kind's wire name at the reader's position; a failure is left in the reader.
std::optional<std::size_t> read_kind(json::Reader& r) {
  const int c = r.peek_ws();
  if (c < 0) {
    r.fail_peek("EOF while parsing a value");
    return std::nullopt;
  }
  if (c != '"') {
    r.invalid_type("variant identifier");
    return std::nullopt;
  }
  std::string name;
  if (!r.parse_string(name)) return std::nullopt;
  // A linear search; the returned index selects both the builder and the variant alternative.
  for (std::size_t i = 0; i < kWireNames.size(); ++i)
    if (kWireNames[i] == name) return i;
  r.fail_here(unknown_kind(name));
  return std::nullopt;
}

// Errors found in the held members have no position.
json::Error content_error(std::string message) { return json::Error{std::move(message), 0, 0}; }

// Reads one held value as the field `f` of `out`.
template <class F, class K>
std::optional<json::Error> read_held(std::string_view text, std::size_t begin, const F& f, K& out) {
  // A fresh reader over the whole text, moved to the held value. Its depth starts at 1 for the
  // enclosing command container.
  json::Reader sub(text);
  sub.seek(begin);
  sub.set_depth(1);
  if (json::Codec<typename F::member_type>::read(sub, out.*f.member)) return std::nullopt;
  // Only the message survives; the sub-reader's position is replaced by 0, 0.
  return content_error(sub.take_error().message);
}

template <class K>
std::optional<json::Error> fill_from_object(std::string_view text, const std::vector<Held>& held, K& out) {
  static constexpr auto desc = K::describe();
  constexpr std::size_t N = decltype(desc)::size;
  std::uint64_t seen = 0;
  for (const auto& h : held) {
    std::optional<json::Error> err;
    // The fold stops at the first field whose key equals the member's key. A second match reports
    // a duplicate; otherwise the value is read into that field. Keys matching no field leave `err`
    // empty, which is how unknown members are ignored. Example:
    // `{"type":"connect","node_id":"a","node_id":"b"}` gives "duplicate field `node_id`".
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (void)((std::get<I>(desc.fields).key == h.key
                  ? ((((seen >> I) & 1) ? (err = content_error(
                                               fmt::format("duplicate field `{}`", std::get<I>(desc.fields).key)))
                                        : (seen |= std::uint64_t{1} << I,
                                           err = read_held(text, h.begin, std::get<I>(desc.fields), out))),
                     true)
                  : false) ||
             ...);
    }(std::make_index_sequence<N>{});
    // Members are processed in written order, so the first bad one decides the error.
    if (err) return err;
  }
  std::optional<json::Error> missing;
  // The `&&` fold stops at the first unseen field in declared order. `VerifyOtp` given only "code"
  // therefore reports "missing field `email`".
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (void)((((seen >> I) & 1) ||
            (missing = content_error(fmt::format("missing field `{}`", std::get<I>(desc.fields).key)), false)) &&
           ...);
  }(std::make_index_sequence<N>{});
  return missing;
}

template <class K>
std::optional<json::Error> fill_from_array(std::string_view text, const std::vector<Held>& held, K& out) {
  static constexpr auto desc = K::describe();
  constexpr std::size_t N = decltype(desc)::size;
  std::optional<json::Error> err;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (void)(([&] {
      if (I >= held.size()) {
        err = content_error(fmt::format("invalid length {}, expected struct variant IpcCommand::{} with {} element{}",
                                        I, desc.name, N, N == 1 ? "" : "s"));
        return false;
      }
      err = read_held(text, held[I].begin, std::get<I>(desc.fields), out);
      return !err;
    }()) && ...);
  }(std::make_index_sequence<N>{});
  if (err) return err;
  // Surplus elements are reported only after every declared field read successfully; e.g.
  // `["get_status",1]` gives "invalid length 1, expected 0 elements in sequence".
  if (held.size() > N)
    return content_error(
        fmt::format("invalid length {}, expected {} element{} in sequence", held.size(), N, N == 1 ? "" : "s"));
  return std::nullopt;
}

using Builder = std::optional<json::Error> (*)(std::string_view, const std::vector<Held>&, bool, IpcCommand&);

template <std::size_t I>
std::optional<json::Error> build(std::string_view text, const std::vector<Held>& held, bool array_form,
                                 IpcCommand& out) {
  using K = std::variant_alternative_t<I, IpcCommand::Kind>;
  // Filled in a local copy so `out` changes only when every field succeeded.
  K k{};
  auto err = array_form ? fill_from_array(text, held, k) : fill_from_object(text, held, k);
  if (!err) out.kind.emplace<I>(std::move(k));
  return err;
}

template <std::size_t... I>
constexpr std::array<Builder, sizeof...(I)> builders(std::index_sequence<I...>) {
  return {&build<I>...};
}
// Indexed by the kind index that `read_kind` returns.
constexpr auto kBuilders = builders(std::make_index_sequence<IpcCommand::kKinds>{});

}  // namespace

std::expected<IpcCommand, json::Error> IpcCommand::deserialize(std::string_view text) {
  json::Reader r(text);
  std::optional<std::size_t> kind;
  std::vector<Held> held;
  const int c = r.peek_ws();
  // Moves the error stored in the reader out as the result.
  auto failed = [&r] { return std::unexpected(r.take_error()); };
  if (c < 0) {
    r.fail_peek("EOF while parsing a value");
    return failed();
  }
  if (c != '{' && c != '[') {
    r.invalid_type("internally tagged enum IpcCommand");
    return failed();
  }
  // `enter` must succeed before `bump` consumes the opening bracket; `leave` after the container
  // closes balances it.
  if (!r.enter()) return failed();
  r.bump();
  bool first = true, more = false;
  if (c == '{') {
    while (r.map_next(first, more) && more) {
      std::string key;
      if (!r.parse_string(key)) return failed();
      // "type" is resolved on the spot; every other member is only held.
      if (key == "type") {
        // A repeated "type" is refused even when it names the same kind.
        if (kind) {
          r.peek_ws();
          r.fail_here("duplicate field `type`");
          return failed();
        }
        if (!r.colon()) return failed();
        kind = read_kind(r);
        if (!kind) return failed();
        continue;
      }
      if (!r.colon()) return failed();
      // Skips whitespace so the held offset points at the value itself.
      r.peek_ws();
      held.push_back(Held{std::move(key), r.offset()});
      if (!r.skip_value(true)) return failed();
    }
    // `r.failed()` separates a loop that ended on an error from one that ran out of members.
    if (r.failed() || !r.map_end()) return failed();
    if (!kind) {
      r.fail_here("missing field `type`");
      return failed();
    }
  } else {
    if (!r.seq_next(first, more)) return failed();
    // An empty array `[]` carries no kind; the "]" is consumed before the error is placed.
    if (!more) {
      r.bump();  // the "]"
      r.fail_here("missing field `type`");
      return failed();
    }
    // The first array element must be the wire name; the rest are the fields in order.
    kind = read_kind(r);
    if (!kind) return failed();
    while (r.seq_next(first, more) && more) {
      held.push_back(Held{{}, r.offset()});
      if (!r.skip_value(true)) return failed();
    }
    if (r.failed() || !r.seq_end()) return failed();
  }
  r.leave();
  IpcCommand out;
  // Field errors go out as they are, without a position; that is why `build` returns its own
  // error.
  if (auto err = kBuilders[*kind](text, held, c == '[', out)) return std::unexpected(std::move(*err));
  // Trailing text is checked only after the fields, so a field error is reported in preference to
  // it.
  if (!r.finish()) return failed();
  return out;
}

// `kWireNames` is in variant order, so the current index picks the matching name.
std::string_view IpcCommand::wire_name() const { return kWireNames[kind.index()]; }

std::string_view IpcCommand::log_name() const {
  return std::visit([](const auto& k) { return std::decay_t<decltype(k)>::describe().name; }, kind);
}

std::string IpcCommand::log_form() const {
  return std::visit([](const auto& k) { return json::debug_form(k); }, kind);
}

// ---- the small value types

std::string_view wire_name(RuleAction a) {
  switch (a) {
    case RuleAction::Proxy: return "proxy";
    case RuleAction::Direct: return "direct";
    case RuleAction::Block: return "block";
  }
  // Reached only for a value outside the enumerators.
  return "proxy";
}

std::string_view log_name(RuleAction a) {
  switch (a) {
    case RuleAction::Proxy: return "Proxy";
    case RuleAction::Direct: return "Direct";
    case RuleAction::Block: return "Block";
  }
  return "Proxy";
}

bool parse_wire_name(std::string_view text, RuleAction& out) {
  for (auto a : {RuleAction::Proxy, RuleAction::Direct, RuleAction::Block}) {
    if (wire_name(a) == text) {
      out = a;
      return true;
    }
  }
  return false;
}

// Any value other than `User` maps to the system name.
std::string_view wire_name(RuleSource s) { return s == RuleSource::User ? "user" : "system"; }
std::string_view log_name(RuleSource s) { return s == RuleSource::User ? "User" : "System"; }

std::string_view wire_name(VpnStatus s) {
  switch (s) {
    case VpnStatus::Disconnected: return "disconnected";
    case VpnStatus::Connecting: return "connecting";
    case VpnStatus::Connected: return "connected";
    case VpnStatus::Disconnecting: return "disconnecting";
    case VpnStatus::Reconnecting: return "reconnecting";
    case VpnStatus::Error: return "error";
  }
  return "error";
}

std::string_view log_name(VpnStatus s) {
  switch (s) {
    case VpnStatus::Disconnected: return "Disconnected";
    case VpnStatus::Connecting: return "Connecting";
    case VpnStatus::Connected: return "Connected";
    case VpnStatus::Disconnecting: return "Disconnecting";
    case VpnStatus::Reconnecting: return "Reconnecting";
    case VpnStatus::Error: return "Error";
  }
  return "Error";
}

}  // namespace tarvelo::ipc

namespace tarvelo::json {

// Accepts the bare string `"proxy"` or a single-key map such as `{"proxy":null}`; anything else
// fails with a positioned message.
bool Codec<ipc::RuleAction>::read(Reader& r, ipc::RuleAction& v) {
  static constexpr std::string_view kExpected = "`proxy`, `direct`, `block`";
  auto by_name = [&](const std::string& name) {
    if (ipc::parse_wire_name(name, v)) return true;
    return r.fail_here(fmt::format("unknown variant `{}`, expected one of {}", name, kExpected));
  };
  const int c = r.peek_ws();
  if (c < 0) return r.fail_peek("EOF while parsing a value");
  if (c == '"') {
    std::string name;
    return r.parse_string(name) && by_name(name);
  }
  if (c != '{') return r.invalid_type("string or map");
  // {"<name>": null} or {"<name>": {}}: exactly one member, counted as written.
  std::vector<std::pair<std::string, Value>> members;
  if (!r.enter()) return false;
  r.bump();
  bool first = true, more = false;
  while (r.map_next(first, more) && more) {
    std::string key;
    Value value;
    if (!r.parse_string(key) || !r.colon() || !read_value(r, value)) return false;
    members.emplace_back(std::move(key), std::move(value));
  }
  if (r.failed() || !r.map_end()) return false;
  r.leave();
  // Counted as written: `{"proxy":null,"proxy":null}` has two members and is refused.
  if (members.size() != 1) return r.fail_here("invalid value: map, expected map with a single key");
  // The key is checked before the value, so an unknown name is reported before a wrong unit.
  if (!by_name(members[0].first)) return false;
  const Value& unit = members[0].second;
  // Only null or an empty object counts as a unit: `{"block":{}}` gives `Block`.
  if (unit.is_null() || (unit.as_object() && unit.as_object()->empty())) return true;
  // The fallback describes a non-empty object. `{"direct":5}` gives "invalid type: integer `5`,
  // expected unit".
  std::string found = "map";
  if (std::holds_alternative<bool>(unit.data)) {
    found = fmt::format("boolean `{}`", std::get<bool>(unit.data));
  } else if (auto* s = unit.as_string()) {
    found = "string ";
    append_debug_string(found, *s);
  } else if (unit.as_array()) {
    found = "sequence";
  } else if (std::holds_alternative<std::uint64_t>(unit.data)) {
    found = fmt::format("integer `{}`", std::get<std::uint64_t>(unit.data));
  } else if (std::holds_alternative<std::int64_t>(unit.data)) {
    found = fmt::format("integer `{}`", std::get<std::int64_t>(unit.data));
  } else if (std::holds_alternative<double>(unit.data)) {
    found = fmt::format("floating point `{}`", format_f64(std::get<double>(unit.data)));
  }
  return r.fail_here(fmt::format("invalid type: {}, expected unit", found));
}

}  // namespace tarvelo::json
