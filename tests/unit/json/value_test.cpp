// Generic values and a cross-check of the reader against nlohmann-json.
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/json.hpp"

namespace tarvelo::json {
namespace {

TEST(JsonValue, ParseAndWriteBack) {
  // The key "b" appears twice and the last value wins, so "b":0 is kept. Object keys are written
  // sorted, so "a" comes before "b" and "y" before "z".
  auto v = parse(R"( {"b":[1,-2,2.5,"x\u0041",null,true,false,{}],"a":{"z":1,"y":2},"b":0} )");
  ASSERT_TRUE(v) << v.error().to_string();
  EXPECT_EQ(to_text(*v), R"({"a":{"y":2,"z":1},"b":0})");
  // The column is that of the offending character, counted from 1: the 'x' in "[1] x" is the fifth
  // character. Empty input reports column 0.
  EXPECT_EQ(parse("[1] x").error().to_string(), "trailing characters at line 1 column 5");
  EXPECT_EQ(parse("").error().to_string(), "EOF while parsing a value at line 1 column 0");
  EXPECT_EQ(parse("[1,]").error().to_string(), "trailing comma at line 1 column 4");
  EXPECT_EQ(parse(R"({"a":1,})").error().to_string(), "trailing comma at line 1 column 8");
  // 127 nested arrays still parse; a 128th level fails at the column of its opening bracket.
  EXPECT_EQ(parse(std::string(127, '[') + std::string(127, ']')).has_value(), true);
  EXPECT_EQ(parse(std::string(128, '[') + std::string(128, ']')).error().to_string(),
            "recursion limit exceeded at line 1 column 128");
  const tarvelo::Error e = parse("{").error();
  EXPECT_EQ(e.message(), "EOF while parsing an object at line 1 column 1");
}

TEST(JsonValue, KeysSortByBytesAndNumbersKeepTheirKind) {
  // Keys sort by UTF-8 bytes: "Z" (0x5A) < "a" < "z" < "é" (0xC3 0xA9). A zero or underflowing
  // exponent form stays a float (0.0), while -0 stays the integer 0.
  auto v = parse("{\"\u00e9\":1,\"z\":2,\"Z\":3,\"a\":[0e99999999999,1e-99999999999,-0,1e308]}");
  ASSERT_TRUE(v) << v.error().to_string();
  EXPECT_EQ(to_text(*v), "{\"Z\":3,\"a\":[0.0,0.0,0,1e308],\"z\":2,\"\xC3\xA9\":1}");
  // The column reported is that of the number's last character.
  EXPECT_EQ(parse("1e309").error().to_string(), "number out of range at line 1 column 5");
  EXPECT_EQ(parse("-1e99999999999999999999").error().to_string(), "number out of range at line 1 column 23");
  // An integer too large for 64 bits is read as a double instead of failing.
  EXPECT_EQ(parse("123456789012345678901234567890").value(), Value(1.2345678901234568e29));
}

TEST(JsonValue, AgreesWithNlohmannOnWellFormedDocuments) {
  const char* docs[] = {
      R"({"k":[1,2,{"x":"y","a":[true,false,null]}],"s":"\u00e9\ud83d\ude00\n","n":-7,"u":18446744073709551615})",
      R"([[],{},[[]],"\/\\\"",0,-0,12345678901234])",
      R"({"b":1,"a":2,"c":{"e":[1,2,3],"d":"x"}})",
  };
  for (const char* d : docs) {
    auto ours = parse(d);
    ASSERT_TRUE(ours) << d;
    auto theirs = nlohmann::json::parse(d);
    // Our output is parsed back with nlohmann and compared to nlohmann's own parse of the same
    // document, so key order and escapes cannot hide a difference.
    EXPECT_EQ(nlohmann::json::parse(to_text(*ours)), theirs) << d;
  }
}

}  // namespace
}  // namespace tarvelo::json
