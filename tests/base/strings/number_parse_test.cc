/*
 * Drives the three string-to-integer parsers through one table of inputs, each row naming the
 * parser, the text, whether it must be accepted and the decimal value expected. Parse hides the
 * three output types behind decimal text, so one Case layout covers int32, uint32 and uint64, and
 * Name only labels failure messages. The table fixes what the parsers accept: spaces around the
 * number, at most one sign, an optional 0x or 0X prefix, and digit runs that may be empty. The
 * last two tests check that a null output pointer is refused and that UInt64ToText returns heap
 * text that the caller releases with std::free.
 */
#include "base/strings/number_parse.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

enum class Parser { kInt32, kUInt32, kUInt64 };

const char* Name(Parser p) {
  switch (p) {
    case Parser::kInt32:
      return "StrToInt32";
    case Parser::kUInt32:
      return "StrToUInt32";
    case Parser::kUInt64:
      return "StrToUInt64";
  }
  // Reached only if p holds a value outside the three enumerators; returning the empty text keeps
  // every path of the function returning.
  return "";
}

// Runs one parser; the value comes back as decimal text.
bool Parse(Parser p, const char* text, std::string* value) {
  bool ok = false;
  switch (p) {
    case Parser::kInt32: {
      // No accepted case expects 99, so a case such as "   " expecting "0" proves the parser wrote
      // its output instead of leaving the seed.
      int32_t v = 99;
      ok = StrToInt32(text, &v);
      *value = std::to_string(v);
      break;
    }
    case Parser::kUInt32: {
      uint32_t v = 99;
      ok = StrToUInt32(text, &v);
      *value = std::to_string(v);
      break;
    }
    case Parser::kUInt64: {
      uint64_t v = 99;
      ok = StrToUInt64(text, &v);
      *value = std::to_string(v);
      break;
    }
  }
  return ok;
}

TEST(NumberParseTest, Table) {
  struct Case {
    Parser parser;
    const char* text;
    bool ok;
    const char* value;  // checked when ok
  } cases[] = {
      // Blanks, signs and empty digit runs.
      {Parser::kInt32, nullptr, false, nullptr},
      {Parser::kInt32, "", false, nullptr},
      {Parser::kInt32, "   ", true, "0"},
      {Parser::kInt32, "-", true, "0"},
      {Parser::kInt32, "+", true, "0"},
      {Parser::kInt32, "0x", true, "0"},
      {Parser::kInt32, " +7 ", true, "7"},
      {Parser::kInt32, "\t7", false, nullptr},  // only the space is a blank
      {Parser::kInt32, "7\n", false, nullptr},
      {Parser::kInt32, "- 5", false, nullptr},
      {Parser::kInt32, "--1", false, nullptr},
      {Parser::kInt32, "+-1", false, nullptr},
      {Parser::kInt32, "1 2", false, nullptr},
      {Parser::kInt32, "12a", false, nullptr},
      {Parser::kInt32, "0012", true, "12"},
      {Parser::kUInt32, "-1", false, nullptr},
      {Parser::kUInt32, "+5", true, "5"},
      {Parser::kUInt32, " ", true, "0"},
      {Parser::kUInt64, "-0", false, nullptr},
      {Parser::kUInt64, "+0x", true, "0"},
      // Hexadecimal.
      {Parser::kInt32, " -0x1F ", true, "-31"},
      {Parser::kInt32, "0X1f", true, "31"},
      {Parser::kInt32, "0x1g", false, nullptr},
      {Parser::kInt32, "0x7FFFFFFF", true, "2147483647"},
      {Parser::kInt32, "-0x7fffffff", true, "-2147483647"},
      {Parser::kInt32, "0x80000000", false, nullptr},
      {Parser::kUInt32, "0xFFFFFFFF", true, "4294967295"},
      {Parser::kUInt32, "0x100000000", false, nullptr},
      {Parser::kUInt32, "0x0000000000ff", true, "255"},
      {Parser::kUInt64, "0xFFFFFFFFFFFFFFFF", true, "18446744073709551615"},
      {Parser::kUInt64, "0x10000000000000000", false, nullptr},
      // Decimal limits and overflow.
      {Parser::kInt32, "2147483647", true, "2147483647"},
      {Parser::kInt32, "2147483648", false, nullptr},
      {Parser::kInt32, "-2147483647", true, "-2147483647"},
      {Parser::kInt32, "-2147483648", false, nullptr},
      {Parser::kInt32, "21474836470", false, nullptr},
      {Parser::kInt32, "99999999999999999999", false, nullptr},
      {Parser::kUInt32, "4294967295", true, "4294967295"},
      {Parser::kUInt32, "4294967296", false, nullptr},  // wraps below the old value
      {Parser::kUInt32, "4294967300", false, nullptr},  // too large before the last digit
      {Parser::kUInt64, "18446744073709551615", true, "18446744073709551615"},
      {Parser::kUInt64, "18446744073709551616", false, nullptr},
      {Parser::kUInt64, "184467440737095516150", false, nullptr},
  };
  for (const Case& c : cases) {
    std::string value;
    bool ok = Parse(c.parser, c.text, &value);
    EXPECT_EQ(ok, c.ok) << Name(c.parser) << "(" << (c.text ? c.text : "null") << ")";
    // The value is compared only when both sides report success, so a text that is wrongly refused
    // or wrongly accepted is reported once, by the check above.
    if (c.ok && ok) {
      EXPECT_EQ(value, c.value) << Name(c.parser) << "(" << c.text << ")";
    }
  }
}

TEST(NumberParseTest, NullOutputIsRefused) {
  // Each parser gets valid text, so the false result can only come from the null output pointer.
  EXPECT_FALSE(StrToInt32("1", nullptr));
  EXPECT_FALSE(StrToUInt32("1", nullptr));
  EXPECT_FALSE(StrToUInt64("1", nullptr));
}

TEST(NumberParseTest, UInt64ToTextFillsAHeapBlock) {
  struct Case {
    uint64_t value;
    const char* text;
  } cases[] = {{0, "0"}, {42, "42"}, {UINT64_MAX, "18446744073709551615"}};
  for (const Case& c : cases) {
    char* text = nullptr;
    int length = -1;
    ASSERT_TRUE(UInt64ToText(c.value, &text, &length));
    EXPECT_STREQ(text, c.text);
    // length counts the digits without the terminator, for example 2 for 42.
    EXPECT_EQ(length, static_cast<int>(std::string(c.text).size()));
    std::free(text);
  }
  // The seeds -1 and null let the last two checks show that a call refused for one null pointer
  // writes nothing through the other.
  int length = -1;
  char* text = nullptr;
  EXPECT_FALSE(UInt64ToText(1, nullptr, &length));
  EXPECT_FALSE(UInt64ToText(1, &text, nullptr));
  EXPECT_EQ(text, nullptr);
  EXPECT_EQ(length, -1);
}

}  // namespace
