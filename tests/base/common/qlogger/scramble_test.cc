/*
 * Tests ScrambleLine, which XORs each byte with a repeating key, restarts the key position after
 * every line feed, and leaves a byte unchanged where the XOR would give a zero byte or a line
 * feed. A hand-worked table covers each rule, an empty key changes nothing, and a seeded random
 * run checks that the function is its own inverse and never adds or removes zero bytes or line
 * feeds.
 */
#include "base/common/qlogger/scramble.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace qlogger {
namespace {

// Takes the string by value, so callers can pass literals and get the scrambled copy back.
std::string Scrambled(std::string s, std::string_view key) {
  ScrambleLine(s, key);
  return s;
}

TEST(ScrambleTest, HandWorkedBytes) {
  // Key "abc" = 0x61 0x62 0x63.
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  // Key byte positions run 0, 1, 2 and wrap to 0, which "AAAA" shows; after a line feed the next
  // byte uses the first key byte again.
  const Case cases[] = {
      {"plain bytes", "ABC", std::string("\x20\x20\x20", 3)},
      {"byte equal to its key byte stays", "xbz",
       std::string("\x19"
                   "b"
                   "\x19",
                   3)},
      {"line feed stays, position restarts after it", "A\nA", std::string("\x20\n\x20", 3)},
      {"zero byte stays", std::string("A\0C", 3), std::string("\x20\0\x20", 3)},
      {"xor giving a line feed leaves the byte", "k", "k"},  // 'k' ^ 'a' == '\n'
      {"key repeats", "AAAA", std::string("\x20\x23\x22\x20", 4)},
  };
  for (const Case& c : cases) EXPECT_EQ(Scrambled(c.in, "abc"), c.out) << c.name;
}

TEST(ScrambleTest, EmptyKeyChangesNothing) { EXPECT_EQ(Scrambled("text\n", ""), "text\n"); }

// A fixed seed keeps the run repeatable. Keys are one to five printable bytes, and lines are 0 to
// 299 random bytes, so the empty line and every byte value are covered.
TEST(ScrambleTest, OwnInverseKeepsLineFeedsAddsNoZeroOrLineFeed) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> byte(0, 255);
  for (int round = 0; round < 2000; ++round) {
    std::string key(1 + round % 5, '\0');
    for (char& c : key) c = static_cast<char>(33 + byte(rng) % 94);  // printable
    std::string line(round % 300, '\0');
    for (char& c : line) c = static_cast<char>(byte(rng));
    const std::string once = Scrambled(line, key);
    ASSERT_EQ(once.size(), line.size());
    for (size_t i = 0; i < line.size(); ++i) {
      // Line feeds and zero bytes must sit at the same positions before and after; this is what
      // lets the file reader split scrambled output into lines.
      ASSERT_EQ(line[i] == '\n', once[i] == '\n') << i;
      ASSERT_EQ(line[i] == '\0', once[i] == '\0') << i;
    }
    ASSERT_EQ(Scrambled(once, key), line);
  }
}

}  // namespace
}  // namespace qlogger
