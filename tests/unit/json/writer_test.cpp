// Byte-exact output of the writers and of the log form.
#include <string>

#include <gtest/gtest.h>

#include "common/json_record.hpp"
#include "records.hpp"

namespace tarvelo::json::test {
namespace {

TEST(JsonWriter, StringsAreEscapedOnlyWhereNeeded) {
  std::string out;
  append_escaped(out, "a\"b\\c\n\t\b\f\r\x01\x1f\x7f/\xC3\xA9\xE4\xB8\xAD");
  EXPECT_EQ(out, "\"a\\\"b\\\\c\\n\\t\\b\\f\\r\\u0001\\u001f\x7f/\xC3\xA9\xE4\xB8\xAD\"");
}

TEST(JsonWriter, FloatsUseTheShortestRoundTripLayout) {
  struct Case {
    double value;
    std::string_view text;
  };
  // Whole numbers get ".0". Plain decimal is used up to 1e15 and exponent form from 1e16 up. On
  // the small side, 0.00001 stays decimal but 0.000001 becomes "1e-6".
  const Case cases[] = {
      {1.5, "1.5"},
      {3, "3.0"},
      {20, "20.0"},
      {0.1, "0.1"},
      {2e10, "20000000000.0"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.2345678901234568e20, "1.2345678901234568e20"},
      {0.0001, "0.0001"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {-12.25, "-12.25"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {123456.789, "123456.789"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_f64(c.value), c.text) << c.value;
  // A non-finite value cannot be written as a JSON number and becomes null.
  EXPECT_EQ(format_f64(std::numeric_limits<double>::infinity()), "null");
}

TEST(JsonWriter, BodiesKeepDeclarationOrderAndLeaveAbsentFieldsOut) {
  EXPECT_EQ(to_text(Body{"n", {}, {}, {}}), R"({"name":"n"})");
  // The string escapes inside "name" follow the same rules as append_escaped.
  EXPECT_EQ(to_text(Body{"n\"\n", "d", true, Rules{4, {}}}),
            R"({"name":"n\"\n","description":"d","merge":true,"rules_json":{"version":4,"rules":[]}})");
  EXPECT_EQ(to_text(Pair{}), "{}");
  EXPECT_EQ(to_text(Empty{}), "{}");
}

TEST(JsonWriter, EventsWriteNullForAbsentValues) {
  // The full uint64 maximum and a negative int32 are written exactly, with no float conversion.
  EXPECT_EQ(to_text(Event{"E", {}, std::numeric_limits<std::uint64_t>::max(), -1}),
            R"({"code":"E","message":null,"bytes":18446744073709551615,"delta":-1})");
  EXPECT_EQ(to_text(Event{"E", "m", 0, 0}), R"({"code":"E","message":"m","bytes":0,"delta":0})");
}

TEST(JsonWriter, PrettyFormIndentsByTwoSpaces) {
  // Each nesting level indents by two more spaces, and keys are followed by ": ".
  EXPECT_EQ(to_pretty_text(Rules{1, {}}), "{\n  \"version\": 1,\n  \"rules\": []\n}");
  // version is missing from the input and takes the default 0; the value 2.50 is written back as
  // 2.5.
  auto rules = from_text<Rules>(R"({"rules":[{"type":"x","action":"y","list":[1,{}],"o":{}}, 2.50]})");
  ASSERT_TRUE(rules);
  EXPECT_EQ(to_pretty_text(*rules),
            "{\n"
            "  \"version\": 0,\n"
            "  \"rules\": [\n"
            "    {\n"
            "      \"action\": \"y\",\n"
            "      \"list\": [\n"
            "        1,\n"
            "        {}\n"
            "      ],\n"
            "      \"o\": {},\n"
            "      \"type\": \"x\"\n"
            "    },\n"
            "    2.5\n"
            "  ]\n"
            "}");
}

TEST(JsonWriter, LogFormShowsFieldsAndShortensSecrets) {
  EXPECT_EQ(debug_form(Secretive{"a\"b@c", "123456"}), R"(VerifyOtp { email: "a\"b@c", code: "…" })");
  EXPECT_EQ(debug_form(Secretive{"x", "abcdefghijk"}), R"(VerifyOtp { email: "x", code: "abcdefgh…" })");
  EXPECT_EQ(debug_form(Secretive{"x", "ééééééééé"}), R"(VerifyOtp { email: "x", code: "éééééééé…" })");
  EXPECT_EQ(debug_form(Pair{{}, "m\n\x01"}), R"(Pair { error: None, message: Some("m\n\u{1}") })");
  EXPECT_EQ(debug_form(Empty{}), "Empty");
  Mixed m;
  m.id = "i";
  m.tags = {"a", "b"};
  m.inner = Inner{"n"};
  // load prints as 0.0 because doubles use the float layout. Nested records appear inside
  // Some(...) with their own names.
  EXPECT_EQ(debug_form(m),
            R"(Mixed { id: "i", mtu: None, port: None, order: 0, stamp: 0, load: 0.0, flag: false, )"
            R"(outbound: "", tags: ["a", "b"], inner: Some(Inner { name: "n" }) })");
}

}  // namespace
}  // namespace tarvelo::json::test
