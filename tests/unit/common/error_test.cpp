/*
 * Checks how an Error with context layers prints: report() lists the chain of causes, while plain
 * formatting shows only the outermost message.
 */
#include "common/error.hpp"

#include <gtest/gtest.h>

namespace tarvelo {
namespace {

TEST(Error, ReportShowsCausesInTheProcessExitForm) {
  struct Case {
    Error error;
    std::string report;
  };
  // One cause is indented four spaces without a number; two or more are numbered from 0, nearest
  // the top first.
  const Case cases[] = {
      {Error("plain"), "plain"},
      {Error("inner").context("outer"), "outer\n\nCaused by:\n    inner"},
      {Error("root").context("middle").context("top"), "top\n\nCaused by:\n    0: middle\n    1: root"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.report(), c.report);
}

TEST(Error, PlainPlaceholderShowsOnlyTheOutermostMessage) {
  const Error e = Error("cause").context("label");
  EXPECT_EQ(fmt::format("{}", e), "label");
  ASSERT_NE(e.cause(), nullptr);
  EXPECT_EQ(e.cause()->message(), "cause");
}

}  // namespace
}  // namespace tarvelo
