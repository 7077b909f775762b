/*
 * Declares the test records the JSON engine is run against. Each struct has a static constexpr
 * describe() that returns a record() built from its name and one field entry per member, each
 * pointing at that member. The writers emit fields in the order of that list. The log form is
 * headed by the name given to record(), not by the C++ type name. The entries cover required,
 * optional, nullable, defaulted, hidden and extra-key fields, and each test picks the struct that
 * exercises one of them.
 */
#pragma once
// Small records that exercise every rule of the engine.

#include <optional>
#include <string>
#include <vector>

#include "common/json_record.hpp"

namespace tarvelo::json::test {

// Both fields are optional, so an empty Pair writes "{}" and its log form shows each field as
// None.
struct Pair {
  std::optional<std::string> error;
  std::optional<std::string> message;
  static constexpr auto describe() {
    return record("Pair", optional("error", &Pair::error), optional("message", &Pair::message));
  }
};

struct Inner {
  std::string name;
  static constexpr auto describe() { return record("Inner", required("name", &Inner::name)); }
};

struct Mixed {
  std::string id;
  std::optional<std::uint32_t> mtu;
  std::optional<std::uint16_t> port;
  std::int32_t order = 0;
  std::int64_t stamp = 0;
  double load = 0;
  bool flag = false;
  // describe() gives this field the default "tunnel", yet a default-constructed Mixed holds "" and
  // its log form prints outbound: "".
  std::string outbound;
  std::vector<std::string> tags;
  std::optional<Inner> inner;
  static constexpr auto describe() {
    return record("Mixed", required("id", &Mixed::id), optional("mtu", &Mixed::mtu), optional("port", &Mixed::port),
                  defaulted("order", &Mixed::order), defaulted("stamp", &Mixed::stamp),
                  defaulted("load", &Mixed::load), defaulted("flag", &Mixed::flag),
                  defaulted("outbound", &Mixed::outbound, "tunnel"), defaulted("tags", &Mixed::tags),
                  optional("inner", &Mixed::inner));
  }
};

// Each field entry adds a second key name through .also().
struct Quota {
  std::uint32_t current = 0;
  std::uint32_t limit = 0;
  std::optional<bool> allowed;
  static constexpr auto describe() {
    return record("Quota", required("current", &Quota::current).also("used"),
                  required("limit", &Quota::limit).also("max"),
                  optional("allowed", &Quota::allowed).also("can_create"));
  }
};

struct Short {
  std::optional<std::string> device_id;
  std::string api_key;
  static constexpr auto describe() {
    return record("Short", optional("device_id", &Short::device_id).absent_if_short(),
                  required("api_key", &Short::api_key));
  }
};

// A record with no fields writes "{}", and its log form is the bare name "Empty".
struct Empty {
  static constexpr auto describe() { return record("Empty"); }
};

struct Rules {
  std::uint32_t version = 0;
  // Holds arbitrary JSON values; when written, their object keys come out sorted, unlike the
  // record's own fields.
  std::vector<Value> rules;
  static constexpr auto describe() {
    return record("Rules", defaulted("version", &Rules::version), defaulted("rules", &Rules::rules));
  }
};

// Absent optional members are left out of the output, so Body{"n",{},{},{}} writes {"name":"n"}.
struct Body {
  std::string name;
  std::optional<std::string> description;
  std::optional<bool> merge;
  std::optional<Rules> rules_json;
  static constexpr auto describe() {
    return record("Body", required("name", &Body::name), optional("description", &Body::description),
                  optional("merge", &Body::merge), optional("rules_json", &Body::rules_json));
  }
};

struct Event {
  std::string code;
  std::optional<std::string> message;
  std::uint64_t bytes = 0;
  std::int32_t delta = 0;
  static constexpr auto describe() {
    // message is nullable rather than optional, so an empty message is written as "message":null
    // instead of being left out.
    return record("Event", required("code", &Event::code), nullable("message", &Event::message),
                  required("bytes", &Event::bytes), required("delta", &Event::delta));
  }
};

struct Secretive {
  std::string email;
  std::string code;
  static constexpr auto describe() {
    // The record is named "VerifyOtp", and that name heads the log form. The hidden code is cut to
    // its first 8 characters plus "…": "abcdefghijk" shows "abcdefgh…" and "123456" shows only
    // "…". Each é counts as one character.
    return record("VerifyOtp", required("email", &Secretive::email), required("code", &Secretive::code).hidden());
  }
};

}  // namespace tarvelo::json::test
