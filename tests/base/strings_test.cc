/*
 * Appends to a strutf8 and checks length and capacity after each step: 3 and 8, then 5 and 8, then
 * 8 and 16, before it compares the joined text.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "base/stream.h"
#include "base/strutf16.h"
#include "base/strutf8.h"
#include "base/utf_convert.h"

namespace {

using vexo::strutf8;

// A strutf8 with no data returns a null pointer, so that case becomes an empty std::string instead
// of one built from null.
std::string Text(const strutf8& s) {
  return s.data() == nullptr ? std::string() : std::string(s.data(), s.length());
}

TEST(Strutf8Test, AppendsWalkTheCapacityBuckets) {
  strutf8 s;
  EXPECT_EQ(s.data(), nullptr);
  EXPECT_EQ(s.length(), 0u);
  struct Step {
    const char* append;
    uint32_t length;
    uint32_t capacity;
  } steps[] = {{"abc", 3, 8}, {"de", 5, 8}, {"fgh", 8, 16}};
  for (const Step& step : steps) {
    s += step.append;
    EXPECT_EQ(s.length(), step.length) << step.append;
    EXPECT_EQ(s.capacity(), step.capacity) << step.append;
  }
  EXPECT_EQ(Text(s), "abcdefgh");
}

}  // namespace
