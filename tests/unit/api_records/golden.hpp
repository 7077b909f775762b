#pragma once
// A table of texts read as one record: each either reads or fails with exactly the given text.

#include <initializer_list>
#include <string_view>

#include <gtest/gtest.h>

#include "common/json_record.hpp"

namespace tarvelo::api::test {

struct Case {
  std::string_view text;
  std::string_view error;  // empty: the read succeeds
};

template <class T>
void expect_reads(std::initializer_list<Case> cases) {
  for (const auto& c : cases) {
    auto got = json::from_text<T>(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(got.has_value()) << c.text << " -> " << got.error().to_string();
    } else {
      ASSERT_FALSE(got.has_value()) << c.text;
      EXPECT_EQ(got.error().to_string(), c.error) << c.text;
    }
  }
}

template <class T>
T read_ok(std::string_view text) {
  auto got = json::from_text<T>(text);
  EXPECT_TRUE(got.has_value()) << text << " -> " << (got ? "" : got.error().to_string());
  return got ? *got : T{};
}

}  // namespace tarvelo::api::test
