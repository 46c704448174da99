/*
 * Tests the owning buffers strutf8, strutf16 and stream and the UTF-16/UTF-8 converters, mostly
 * through tables of input, expected text and expected capacity. Capacities follow one bucket rule
 * that the tables trace: a block holds the smallest power of two above length + 1, counted in
 * bytes or units, so 3 bytes need 4 and get 8. A write grows the block only when the length
 * reaches the capacity, and an assignment shrinks it only when length + 1 falls below half.
 * Emptying assignments free the block, while Replace keeps it. Text, Bytes and Units read exactly
 * length() elements, so embedded NULs are compared too, and ExpectSound re-checks the storage
 * invariants after each operation.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/strings/stream.h"
#include "base/strings/strutf16.h"
#include "base/strings/strutf8.h"
#include "base/strings/utf_convert.h"

namespace {

using vexo::stream;
using vexo::strutf16;
using vexo::strutf8;

// A string without a block maps to the empty text; otherwise exactly length() bytes are copied, so
// NULs inside the text are compared as well.
std::string Text(const strutf8& s) {
  return s.data() == nullptr ? std::string() : std::string(s.data(), s.length());
}

std::string Bytes(const stream& s) {
  return s.data() == nullptr ? std::string() : std::string(s.data(), s.length());
}

std::u16string Units(const strutf16& s) {
  return s.data() == nullptr ? std::u16string() : std::u16string(s.data(), s.length());
}

// Checks the invariants every operation must leave behind.
void ExpectSound(const strutf8& s) {
  // Having no block means nothing is stored, so both counts must be zero.
  if (s.data() == nullptr) {
    EXPECT_EQ(s.length(), 0u);
    EXPECT_EQ(s.capacity(), 0u);
  } else {
    // The comparison is strict, so the terminator at data()[length()] lies inside the block.
    EXPECT_LT(s.length(), s.capacity());
    EXPECT_EQ(s.data()[s.length()], '\0');
  }
}

TEST(Strutf8Test, AppendsWalkTheCapacityBuckets) {
  // A default string owns no block until the first non-empty append.
  strutf8 s;
  EXPECT_EQ(s.data(), nullptr);
  EXPECT_EQ(s.length(), 0u);
  struct Step {
    const char* append;
    uint32_t length;
    uint32_t capacity;
  } steps[] = {
      {"abc", 3, 8},        // n = 4 -> bucket 8
      {"de", 5, 8},         // below the capacity: the block stays
      {"fgh", 8, 16},       // length reaches the capacity -> bucket(9) = 16
      {"", 8, 16},          // nothing appended
      {"ijklmno", 15, 16},  // one byte left for the terminator
      {"p", 16, 32},
  };
  // The steps run one after another on the same string, so each expected length and capacity
  // depends on all the earlier appends.
  for (const Step& step : steps) {
    s += step.append;
    EXPECT_EQ(s.length(), step.length) << step.append;
    EXPECT_EQ(s.capacity(), step.capacity) << step.append;
    ExpectSound(s);
  }
  EXPECT_EQ(Text(s), "abcdefghijklmnop");
}

TEST(Strutf8Test, AssignmentsShrinkBelowHalfElseGrow) {
  struct Case {
    uint32_t start_length;  // bytes assigned first
    uint32_t new_length;    // then these
    uint32_t capacity;      // expected afterwards
  } cases[] = {
      {10, 3, 8},    // cap 16: n = 4 < 8 -> bucket(4) = 8
      {10, 7, 16},   // cap 16: n = 8 is not below 8 -> kept
      {10, 15, 16},  // cap 16: length 15 is below it -> kept
      {10, 16, 32},  // at the capacity -> bucket(17) = 32
      {1, 1, 4},     // n = 2 -> bucket 4
      {0, 1, 4},     // from no buffer
      {1000, 1, 4},  // cap 1024 -> bucket(2) = 4
      {1000, 600, 1024}, {1500, 1023, 2048},
  };
  // Each case starts from a fresh string whose capacity is bucket(start_length + 1), for example
  // 16 for 10 bytes or 1024 for 1000. The shrink test then compares new_length + 1 with half of
  // that capacity.
  for (const Case& c : cases) {
    strutf8 s;
    std::string first(c.start_length, 'a');
    // A start_length of 0 leaves the string without a block, which is the "from no buffer" case.
    s.SetData(first.data(), c.start_length);
    std::string second(c.new_length, 'b');
    s.Assign(second.c_str(), static_cast<int>(c.new_length));
    EXPECT_EQ(s.capacity(), c.capacity) << c.start_length << " -> " << c.new_length;
    EXPECT_EQ(Text(s), second);
    ExpectSound(s);
  }
}

TEST(Strutf8Test, EmptyingOperationsFreeTheBlock) {
  strutf8 s("abc");
  // The cast selects the const char* assignment, so the null is taken as no text and cannot be
  // confused with the other overloads.
  s = static_cast<const char*>(nullptr);
  EXPECT_EQ(s.data(), nullptr);
  ExpectSound(s);

  s = "abc";
  s = "";
  EXPECT_EQ(s.data(), nullptr);

  s = "abc";
  EXPECT_EQ(s.SetLength(0), 0u);
  EXPECT_EQ(s.data(), nullptr);

  s = "abc";
  // With the constructor and Append, a length of 0 means read to the first NUL, but SetData with 0
  // stores nothing and drops the block.
  s.SetData("x", 0);
  EXPECT_EQ(s.data(), nullptr);

  strutf8 from_empty("");
  EXPECT_EQ(from_empty.data(), nullptr);
  // A null source gives an empty string whatever length is passed with it.
  strutf8 from_null(nullptr, 5);
  EXPECT_EQ(from_null.data(), nullptr);
}

TEST(Strutf8Test, SetLengthKeepsBytesAndTerminates) {
  strutf8 s("abcdef");
  EXPECT_EQ(s.SetLength(3), 3u);
  EXPECT_EQ(Text(s), "abc");
  EXPECT_EQ(s.capacity(), 8u);
  ExpectSound(s);
  // Growing to 20 needs bucket(21) = 32. Only the kept prefix and the new terminator are checked,
  // not the bytes past the old length.
  EXPECT_EQ(s.SetLength(20), 20u);
  EXPECT_EQ(s.capacity(), 32u);
  EXPECT_EQ(std::string(s.data(), 3), "abc");
  ExpectSound(s);
}

TEST(Strutf8Test, LengthsAndRawBytes) {
  // A given length copies NULs; length 0 stops at the first NUL.
  const char bytes[] = {'a', '\0', 'b'};
  EXPECT_EQ(Text(strutf8(bytes, 3)), std::string(bytes, 3));
  EXPECT_EQ(Text(strutf8(bytes, 0)), "a");
  strutf8 s;
  s.AppendData(bytes, 3);
  s.Append(bytes, 0);
  EXPECT_EQ(Text(s), std::string("a\0ba", 4));
  // Copies are deep and keep embedded NULs.
  strutf8 copy(s);
  s.data()[0] = 'z';
  EXPECT_EQ(Text(copy), std::string("a\0ba", 4));
  strutf8 assigned;
  assigned = copy;
  EXPECT_EQ(Text(assigned), Text(copy));
  // The distinct data pointers confirm that assignment gives assigned a block of its own instead
  // of sharing copy's.
  EXPECT_NE(assigned.data(), copy.data());
}

TEST(Strutf8Test, ConcatenationLeavesOperandsAlone) {
  strutf8 left("ab");
  strutf8 right("cd");
  EXPECT_EQ(Text(left + right), "abcd");
  EXPECT_EQ(Text(left + "ef"), "abef");
  EXPECT_EQ(Text(strutf8() + strutf8()), "");
  EXPECT_EQ(Text(left), "ab");
  EXPECT_EQ(Text(right), "cd");
}

TEST(Strutf8Test, OwnTextAsSourceSurvivesReallocation) {
  strutf8 s("abcdefg");  // capacity 8: appending itself must grow
  // The source pointer lies inside the block that must grow from 8 to 16, and the expected text
  // shows the bytes are still read correctly.
  s += s.data();
  EXPECT_EQ(Text(s), "abcdefgabcdefg");
  // s.data() + 7 points at the second copy, and length 0 reads to the terminator, so 7 more bytes
  // are appended; the length of 21 moves the block to bucket(22) = 32.
  s.Append(s.data() + 7, 0);
  EXPECT_EQ(Text(s), "abcdefgabcdefgabcdefg");
  // Offset 18 of the 21 bytes leaves three bytes; 4 is below half of 32, so the block shrinks to 8
  // while the source still lies in the old block.
  s.Assign(s.data() + 18, 0);  // shrinks around its own tail
  EXPECT_EQ(Text(s), "efg");
  ExpectSound(s);
  s = "abcde";
  // Replacing the first byte with all five gives 9 bytes, past capacity 8, so the block grows to
  // 16 while the inserted text is read from it.
  s.Replace(0, 1, s.data());  // grows while the text is its own
  EXPECT_EQ(Text(s), "abcdebcde");
  EXPECT_EQ(s.capacity(), 16u);
  ExpectSound(s);
}

TEST(Strutf8Test, FormatSizesByDoublingAttempts) {
  struct Case {
    size_t output;
    uint32_t length;
    uint32_t capacity;
  } cases[] = {
      {1000, 1000, 1024},         // first attempt at 1024, then shrunk
      {1023, 1023, 2048},         // n = 1024 is not below 2048 / 2
      {1024, 1024, 2048},         // does not fit 1024: second attempt
      {2000, 2000, 2048},         // second attempt at 2048
      {524287, 524287, 1048576},  // the largest result; n is not below half
      {524288, 0, 0},             // too large: empty, no buffer
      {600000, 0, 0},
  };
  // Each expected capacity equals bucket(length + 1): 1001 gives 1024, 1024 gives 2048 and 524288
  // gives 1048576. Outputs of 524288 bytes or more leave the string empty.
  for (const Case& c : cases) {
    std::string arg(c.output, 'q');
    strutf8 s;
    s.Format("%s", arg.c_str());
    EXPECT_EQ(s.length(), c.length) << c.output;
    EXPECT_EQ(s.capacity(), c.capacity) << c.output;
    // The text is compared only when output is expected; refused outputs are checked through
    // length and capacity alone.
    if (c.length > 0) {
      EXPECT_EQ(Text(s), arg);
    }
    ExpectSound(s);
  }
}

TEST(Strutf8Test, FormatReplacesContentAndEmptyOutputFrees) {
  strutf8 s("previous");
  // The capacity of 16 from "previous" shrinks to 8, because "7-x" plus its terminator is 4 bytes.
  s.Format("%d-%s", 7, "x");
  EXPECT_EQ(Text(s), "7-x");
  EXPECT_EQ(s.capacity(), 8u);
  // An empty result frees the block instead of keeping an empty terminated one.
  s.Format("%s", "");
  EXPECT_EQ(s.data(), nullptr);
  ExpectSound(s);
}

TEST(Strutf8Test, FindAndReverseFind) {
  std::string long_needle(60, 'n');  // failure table on the heap
  // From start 41 only 60 bytes remain and the last of them is x, so the run of 60 n cannot match
  // there; the needle ending in x matches at 100 - 60 = 40.
  std::string long_haystack = std::string(100, 'n') + "x";
  std::string long_needle_x = long_needle + "x";
  struct Case {
    std::string haystack;
    const char* needle;
    int start;  // start for Find, skip for ReverseFind
    bool ignore_case;
    bool reverse;
    int expected;
  } cases[] = {
      {"abc", "B", 0, true, false, 1},
      {"abc", "B", 0, false, false, -1},
      {"abc", "bc", 3, false, false, -1},   // start at the length
      {"abc", "bcd", 1, false, false, -1},  // needle longer than the rest
      {"abc", "c", 2, false, false, 2},
      {"abc", "a", 1, false, false, -1},
      {"abc", "", 0, false, false, -1},
      {"abc", nullptr, 0, false, false, -1},
      {"", "a", 0, false, false, -1},
      {"aabaabaaab", "aaab", 0, false, false, 6},  // needs the failure table
      {"ababcabab", "abab", 1, false, false, 5},
      {"xAbAbAbx", "ababx", 0, true, false, 3},
      {"\xC3\x84\xC3\xA4", "\xC3\xA4", 0, true, false, 2},  // non-ASCII is not folded
      {long_haystack, long_needle.c_str(), 0, false, false, 0},
      {long_haystack, long_needle.c_str(), 41, false, false, -1},
      {long_haystack, long_needle_x.c_str(), 0, false, false, 40},
      {"abab", "ab", 0, false, true, 2},
      {"abab", "ab", 1, false, true, 0},
      {"abab", "ab", 3, false, true, -1},
      {"abab", "AB", 0, true, true, 2},
      {"abab", "AB", 0, false, true, -1},
      {"abab", "", 0, false, true, -1},
      {"abab", nullptr, 0, false, true, -1},
      {"", "a", 0, false, true, -1},
  };
  for (const Case& c : cases) {
    strutf8 s(c.haystack.c_str(), static_cast<int>(c.haystack.size()));
    // ReverseFind takes the third value as a count of positions to skip from the end. In "abab", a
    // skip of 1 passes over the match at 2 and finds 0, and a skip of 3 leaves no position for a
    // two-byte needle.
    int found = c.reverse ? s.ReverseFind(c.needle, c.start, c.ignore_case)
                          : s.Find(c.needle, c.start, c.ignore_case);
    EXPECT_EQ(found, c.expected) << (c.reverse ? "reverse " : "") << c.haystack << " / "
                                 << (c.needle ? c.needle : "(null)") << " from " << c.start;
  }
}

TEST(Strutf8Test, ReplaceTable) {
  struct Case {
    const char* start;
    uint32_t pos;
    uint32_t count;
    const char* text;
    const char* expected;
    uint32_t capacity;
  } cases[] = {
      {"abcd", 1, 2, "XYZ", "aXYZd", 8},
      {"abcd", 1, 2, "", "ad", 8},
      {"abcd", 3, 2, "XY", "abcd", 8},  // range leaves the string
      {"abcd", 5, 0, "XY", "abcd", 8},
      {"abcd", 1, 1, nullptr, "abcd", 8},
      {"abcd", 4, 0, "ef", "abcdef", 8},  // insertion at the end
      {"abcd", 0, 0, "1234", "1234abcd", 16},
      {"abcd", 0, 4, "", "", 8},  // everything removed, the block stays
      {"abcdefg", 0, 1, "XY", "XYbcdefg", 16},
      {"", 0, 0, "ab", "ab", 4},
      {"", 0, 0, "", "", 0},
  };
  // Each case starts at bucket(length + 1) unless the replacement grows the block: "1234abcd"
  // reaches 8 bytes in a block of 8 and moves to 16. A range that runs past the end, or a null
  // text, leaves the string unchanged, and removing everything keeps the block.
  for (const Case& c : cases) {
    strutf8 s(c.start);
    s.Replace(c.pos, c.count, c.text);
    EXPECT_EQ(Text(s), c.expected) << c.start << " " << c.pos << "," << c.count;
    EXPECT_EQ(s.capacity(), c.capacity) << c.start << " " << c.pos << "," << c.count;
    ExpectSound(s);
  }
}

TEST(Strutf8Test, SubStrTable) {
  struct Case {
    uint32_t pos;
    uint32_t count;
    const char* expected;
  } cases[] = {
      {2, UINT32_MAX, "llo"},
      {0, UINT32_MAX, "hello"},
      {5, UINT32_MAX, ""},
      {6, UINT32_MAX, ""},
      {4, 2, ""},
      {1, 0, "ello"},
      {6, 0, ""},
      {1, 3, "ell"},
      {0, 5, "hello"},
  };
  // A count of 0 means up to the end, and a pos at or past the length gives empty text. A range
  // that ends past the length, such as 4, 2, gives empty text instead of being clipped.
  strutf8 s("hello");
  for (const Case& c : cases) {
    strutf8 sub = s.SubStr(c.pos, c.count);
    EXPECT_EQ(Text(sub), c.expected) << c.pos << "," << c.count;
    ExpectSound(sub);
  }
  EXPECT_EQ(Text(strutf8().SubStr(0)), "");
}

TEST(Strutf8Test, TrimTable) {
  struct Case {
    const char* start;
    bool right;
    bool left;
    const char* expected;
  } cases[] = {
      {" \tx \r\n", true, true, "x"},
      {" \tx \r\n", true, false, " \tx"},
      {" \tx \r\n", false, true, "x \r\n"},
      {"\v x", false, true, "\v x"},  // other control bytes stop the scan
      {"x\v ", true, false, "x\v"},
      {"a b", true, true, "a b"},
  };
  // Only space, tab, CR and LF are trimmed. The capacity recorded before Trim is checked
  // afterwards, so in these cases trimming keeps the block.
  for (const Case& c : cases) {
    strutf8 s(c.start);
    uint32_t capacity = s.capacity();
    s.Trim(c.right, c.left);
    EXPECT_EQ(Text(s), c.expected) << c.start;
    EXPECT_EQ(s.capacity(), capacity) << c.start;
    ExpectSound(s);
  }
  // A string made only of blanks trims to nothing and loses its block.
  strutf8 blanks("   ");
  blanks.Trim(true, true);
  EXPECT_EQ(blanks.data(), nullptr);
  strutf8 empty;
  EXPECT_EQ(empty.Trim().data(), nullptr);
}

TEST(Strutf8Test, MakeLowerSkipsMultiByteSequences) {
  struct Case {
    const char* start;
    const char* expected;
  } cases[] = {
      {"\xC3\x84"
       "BC",
       "\xC3\x84"
       "bc"},  // capital A with diaeresis keeps its bytes
      {"ABC xyz 09", "abc xyz 09"},
      {"\xE2\x82\xAC"
       "EUR",
       "\xE2\x82\xAC"
       "eur"},  // three-byte sequence
      {"\xC3"
       "AB",
       "\xC3"
       "Ab"},              // malformed: the letter after the lead stays
      {"A\xE2", "a\xE2"},  // a lead at the end does not skip the NUL
  };
  // Only ASCII capitals change; a lead byte makes the bytes of its sequence stay as they are, even
  // when they are not continuation bytes.
  for (const Case& c : cases) {
    strutf8 s(c.start);
    EXPECT_EQ(Text(s.MakeLower()), c.expected) << c.start;
  }
}

TEST(UtfConvertTest, Utf16ToUtf8Table) {
  struct Case {
    std::u16string units;
    std::string bytes;
  } cases[] = {
      {{0x0041, 0x0000, 0x00E9}, "\x41\xC0\x80\xC3\xA9"},
      {{0xD83D, 0xDE00}, "\xF0\x9F\x98\x80"},
      {{0xDBFF, 0xDFFF}, "\xF4\x8F\xBF\xBF"},          // U+10FFFF
      {{0xDC00}, "\xED\xB0\x80"},                      // lone low surrogate
      {{0xD800}, "\xED\xA0\x80"},                      // high surrogate at the end
      {{0xD800, 0x0041}, "\xED\xA0\x80\x41"},          // high surrogate before a non-low unit
      {{0xDC00, 0xD800}, "\xED\xB0\x80\xED\xA0\x80"},  // pair in the wrong order
      {{0x007F, 0x0080, 0x07FF, 0x0800, 0xFFFF}, "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF"},
  };
  // Every unit sequence converts successfully. Unpaired or misordered surrogates are each written
  // in their own three-byte form instead of being refused, and a zero unit does not become a zero
  // byte.
  for (const Case& c : cases) {
    strutf8 out;
    EXPECT_TRUE(Utf16ToUtf8(c.units.data(), static_cast<int>(c.units.size()), out));
    EXPECT_EQ(Text(out), c.bytes);
    // length() must match the byte count exactly, with no terminator counted.
    EXPECT_EQ(out.length(), c.bytes.size());
    ExpectSound(out);
  }
}

TEST(UtfConvertTest, EmptyInputLeavesTargetAsItWas) {
  strutf8 out("kept");
  const char16_t unit = u'x';
  // A zero count or a null source returns false and leaves out untouched instead of clearing it.
  EXPECT_FALSE(Utf16ToUtf8(&unit, 0, out));
  EXPECT_FALSE(Utf16ToUtf8(nullptr, 3, out));
  EXPECT_EQ(Text(out), "kept");

  // Length 0 means the UTF-16 text runs to its terminator.
  strutf16 wide(u"kept", 0);
  EXPECT_FALSE(Utf8ToUtf16("abc", 0, wide));
  EXPECT_FALSE(Utf8ToUtf16(nullptr, 3, wide));
  EXPECT_EQ(Units(wide), u"kept");
}

TEST(UtfConvertTest, Utf8ToUtf16Table) {
  struct Case {
    std::string bytes;
    std::u16string units;
  } cases[] = {
      {"abc", u"abc"},
      {"\xC3\xA9", u"\u00e9"},
      {"\xE2\x82\xAC", u"\u20ac"},
      {"\xF0\x9F\x98\x80", u"\U0001F600"},
      {std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
      {"\x80", u"\ufffd"},                                // stray continuation byte
      {"\xC3", u"\ufffd"},                                // truncated at the end
      {"\xC3x", u"\ufffdx"},                              // the breaking byte is kept
      {"\xE2\x82x", u"\ufffdx"},                          // one replacement for the prefix
      {"\xC0\x80", u"\ufffd\ufffd"},                      // overlong NUL
      {"\xE0\x80\x80", u"\ufffd\ufffd\ufffd"},            // overlong three-byte form
      {"\xED\xA0\x80", u"\ufffd\ufffd\ufffd"},            // encoded surrogate
      {"\xF4\x90\x80\x80", u"\ufffd\ufffd\ufffd\ufffd"},  // above U+10FFFF
      {"\xFF", u"\ufffd"},
  };
  // Each malformed sequence becomes U+FFFD. A prefix cut short by a non-continuation byte gives
  // one replacement, and the breaking byte is then decoded on its own. Overlong forms, encoded
  // surrogates and values above U+10FFFF give one replacement per byte.
  for (const Case& c : cases) {
    strutf16 out;
    EXPECT_TRUE(Utf8ToUtf16(c.bytes.data(), static_cast<int>(c.bytes.size()), out));
    EXPECT_EQ(Units(out), c.units);
  }
}

TEST(UtfConvertTest, StringsConvertBothWays) {
  // Built from UTF-8 with length 0, the text runs to its terminator: 6 bytes become 5 units, which
  // need bucket(6) = 8.
  strutf16 wide("h\xC3\xA9llo", 0);
  EXPECT_EQ(Units(wide), u"h\u00e9llo");
  EXPECT_EQ(wide.capacity(), 8u);
  EXPECT_EQ(Text(strutf8(wide)), "h\xC3\xA9llo");
  // A byte count of 2 cuts the two-byte sequence after its lead, so the last unit is a
  // replacement.
  EXPECT_EQ(Units(strutf16("h\xC3\xA9llo", 2)), u"h\ufffd");

  wide = strutf8("xyz");
  EXPECT_EQ(Units(wide), u"xyz");
  // Null and empty assignments free the block here, as they do for strutf8.
  wide = static_cast<const char*>(nullptr);
  EXPECT_EQ(wide.data(), nullptr);
  wide = "";
  EXPECT_EQ(wide.data(), nullptr);
  EXPECT_EQ(strutf8(strutf16()).data(), nullptr);

  strutf16 appended(u"ab", 0);
  // After "cdefgh" the 8 units reach past capacity 4 and take bucket(9) = 16; appending one more
  // unit stays in that block.
  appended.Append(u"cdefgh", 0);
  appended.Append(u"ij", 1);
  EXPECT_EQ(Units(appended), u"abcdefghi");
  EXPECT_EQ(appended.capacity(), 16u);
  // Assigning 2 units to a block of 16: 3 is below 8, so it shrinks to bucket(3) = 4.
  appended.Assign(u"xy", 0);
  EXPECT_EQ(Units(appended), u"xy");
  EXPECT_EQ(appended.capacity(), 4u);
  strutf16 copy(appended);
  EXPECT_EQ(Units(copy), u"xy");
  EXPECT_NE(copy.data(), appended.data());
  // A null source with length 0 empties the string and frees its block.
  appended.Assign(nullptr, 0);
  EXPECT_EQ(appended.data(), nullptr);
}

// Reserve on a container without a block gives it an empty, terminated one,
// which copies as the empty text (the same storage serves all three).
TEST(StorageTest, ReserveOnAFreshContainerLeavesAnEmptyText) {
  strutf8 s8;
  s8.Reserve(255);
  ExpectSound(s8);
  EXPECT_EQ(s8.capacity(), 512u);  // the bucket above 255 + 1
  // A copy of the empty reserved block is still sound, with length 0.
  strutf8 s8_copy(s8);
  ExpectSound(s8_copy);
  EXPECT_EQ(Text(s8_copy), "");
  s8.Append("ab", 0);
  EXPECT_EQ(Text(s8), "ab");

  strutf16 s16;
  s16.Reserve(100);
  ASSERT_NE(s16.data(), nullptr);
  EXPECT_EQ(s16.data()[0], u'\0');
  EXPECT_EQ(Units(strutf16(s16)), u"");

  stream st;
  st.Reserve(4000);
  ASSERT_NE(st.data(), nullptr);
  EXPECT_EQ(st.data()[0], '\0');
  EXPECT_EQ(Bytes(stream(st)), "");
  // A strutf8 built from the stream's data reads up to the first NUL, which is at position 0.
  EXPECT_EQ(Text(strutf8(st.data())), "");
}

TEST(StreamTest, KeepsArbitraryBytesTerminated) {
  const unsigned char raw[] = {0x00, 0xFF, 0x00, 0x41};
  // 4 bytes plus the terminator need bucket(5) = 8, and the NUL bytes inside are kept because the
  // length is given.
  stream s(raw, 4u);
  EXPECT_EQ(s.length(), 4u);
  EXPECT_EQ(s.capacity(), 8u);
  EXPECT_EQ(s.data()[4], '\0');
  EXPECT_EQ(Bytes(s), std::string("\0\xFF\0A", 4));

  // 8 bytes reach capacity 8, so the block grows to bucket(9) = 16.
  s.AppendData(raw, 4);
  EXPECT_EQ(s.length(), 8u);
  EXPECT_EQ(s.capacity(), 16u);
  stream copy(s);
  EXPECT_EQ(Bytes(copy), Bytes(s));
  EXPECT_NE(copy.data(), s.data());

  // With a count of 0 the stream reads to the first NUL, as the "ab\0cd" case shows; raw begins
  // with one, so the result has no block, just as with a null source.
  EXPECT_EQ(stream(raw, 0u).data(), nullptr);
  EXPECT_EQ(stream(nullptr, 4u).data(), nullptr);
  EXPECT_EQ(Bytes(stream("ab\0cd", 0)), "ab");
  EXPECT_EQ(Bytes(stream("ab\0cd", 5)), std::string("ab\0cd", 5));

  // 3 is below half of 16, giving bucket(3) = 4.
  s = "xy";
  EXPECT_EQ(Bytes(s), "xy");
  EXPECT_EQ(s.capacity(), 4u);  // shrunk from 16
  s = static_cast<const char*>(nullptr);
  EXPECT_EQ(s.data(), nullptr);
}

TEST(StreamTest, StringTakesTheStreamBytes) {
  stream bytes("a\0b", 3);
  strutf8 s("old");
  // Assigning a stream copies its full length, so the NUL inside stays; assigning an empty stream
  // frees the block.
  s = bytes;
  EXPECT_EQ(Text(s), std::string("a\0b", 3));
  s = stream();
  EXPECT_EQ(s.data(), nullptr);
}

}  // namespace
