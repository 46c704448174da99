#include "base/strings/format_string.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(FormatStringTest, FormatsIntoExactLength) {
  EXPECT_EQ(FormatString("%d-%s", 7, "x"), "7-x");
  EXPECT_EQ(FormatString("%s", ""), "");
  EXPECT_EQ(FormatString("plain"), "plain");
}

TEST(FormatStringTest, LongOutputIsNotCut) {
  for (size_t n : {299u, 300u, 4096u, 1u << 20}) {
    std::string arg(n, 'a');
    std::string out = FormatString("[%s]", arg.c_str());
    EXPECT_EQ(out.size(), n + 2) << n;
    EXPECT_EQ(out, "[" + arg + "]") << n;
  }
}

TEST(FormatStringTest, RefusedFormatYieldsFormatTextAndSuffix) {
  // In the C locale a wide character outside ASCII cannot be converted, so
  // the C runtime refuses the whole format.
  EXPECT_EQ(FormatString("a%lsb", L"\u00e9"), "a%lsb(vsnprintf error)");
}

}  // namespace
