/*
 * Checks the records shared by every call: error_body_message extracts the text of a failed call,
 * and both ApiErrorBody and EmptyResponse must accept or reject bodies with exact error texts.
 */
#include "api/records.hpp"
#include "golden.hpp"

namespace tarvelo::api::test {
namespace {

TEST(ApiErrorBodyRecord, MessageOfAFailedCall) {
  struct C {
    std::string_view body;
    std::string_view message;
  };
  // message beats error; an empty message is returned as empty, and a body that does not read as
  // ApiErrorBody (plain text, a number, a one-element array) is returned whole.
  const C cases[] = {
      {"{}", "{}"},
      {R"({"error":"x","message":"y"})", "y"},
      {R"({"message":null,"error":"x"})", "x"},
      {R"({"message":""})", ""},
      {R"(["x","y"])", "y"},
      {R"(["x"])", R"(["x"])"},
      {R"({"message":5})", R"({"message":5})"},
      {"Bad Gateway", "Bad Gateway"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(error_body_message(c.body), c.message) << c.body;
}

TEST(ApiErrorBodyRecord, Golden) {
  expect_reads<ApiErrorBody>({
      {R"(["x"])", "invalid length 1, expected struct ApiErrorBody with 2 elements at line 1 column 5"},
      {R"({"error":"a","error":"b"})", "duplicate field `error` at line 1 column 20"},
      {R"({"message":1})", "invalid type: integer `1`, expected a string at line 1 column 12"},
      {R"({"message":null,"error":null})", ""},
  });
}

TEST(EmptyResponseRecord, Golden) {
  expect_reads<EmptyResponse>({
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{}", ""},
      {R"({"ok":true,"nested":{"a":[1,2,{}]}})", ""},
      {"[]", ""},
      {"[1]", "trailing characters at line 1 column 2"},
      {"{} {}", "trailing characters at line 1 column 4"},
      {"{}\n  \n", ""},
      {"null", "invalid type: null, expected struct EmptyResponse at line 1 column 4"},
      {"true", "invalid type: boolean `true`, expected struct EmptyResponse at line 1 column 4"},
      {"1.5", "invalid type: floating point `1.5`, expected struct EmptyResponse at line 1 column 3"},
  });
}

}  // namespace
}  // namespace tarvelo::api::test
