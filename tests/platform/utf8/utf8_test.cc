// The UTF-8 codec, on sequences written out by hand from the Unicode table of
// well-formed byte sequences.
#include "platform/utf8/utf8.h"

#include <ostream>
#include <string>

#include "gtest/gtest.h"

namespace {

using vexo::utf8::DecodeOne;
using vexo::utf8::DecodeUtf8ToUtf16;
using vexo::utf8::EncodeOne;

// One row of the decode table: the input bytes, the verdict DecodeOne must give and how many bytes
// it must consume; code_point matters only on valid rows.
struct SequenceCase {
  const char* name;
  std::string bytes;
  bool valid;
  char32_t code_point;  // when valid
  size_t length;        // bytes taken
};

// Test names carry the case's name instead of its bytes.
void PrintTo(const SequenceCase& c, std::ostream* os) { *os << c.name; }

class DecodeOneTest : public testing::TestWithParam<SequenceCase> {};

// On ill-formed input the expected length is the maximal ill-formed prefix: a lead that can never
// start a sequence (C0, C1, F5 to FF, a lone continuation), or whose second byte is outside its
// allowed range (E0 9F, ED A0, F0 8F, F4 90), takes 1 byte; a valid lead with valid continuations
// cut short takes them all, so F0 9F 98 at the end takes 3 and E2 82 'A' takes 2.
TEST_P(DecodeOneTest, TakesTheSequenceOrItsMaximalIllFormedPart) {
  const SequenceCase& c = GetParam();
  const auto d =
      DecodeOne(reinterpret_cast<const unsigned char*>(c.bytes.data()), c.bytes.size());
  EXPECT_EQ(d.valid, c.valid);
  EXPECT_EQ(d.length, c.length);
  // The code point is compared only on valid rows, because the ill-formed rows leave it 0 and the
  // decoder's value there is not pinned.
  if (c.valid) {
    EXPECT_EQ(d.code_point, c.code_point);
  }
}

// The name generator gives each case the row's name, so a failure reads e.g.
// Table/DecodeOneTest.TakesTheSequenceOrItsMaximalIllFormedPart/overlong_lead_c0; the names must
// stay unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, DecodeOneTest,
    testing::Values(
        SequenceCase{"nul", std::string(1, '\0'), true, 0, 1},
        SequenceCase{"ascii_last", "\x7F", true, 0x7F, 1},
        SequenceCase{"two_bytes_first", "\xC2\x80", true, 0x80, 2},
        SequenceCase{"two_bytes_last", "\xDF\xBF", true, 0x7FF, 2},
        SequenceCase{"three_bytes_first", "\xE0\xA0\x80", true, 0x800, 3},
        SequenceCase{"before_surrogates", "\xED\x9F\xBF", true, 0xD7FF, 3},
        SequenceCase{"after_surrogates", "\xEE\x80\x80", true, 0xE000, 3},
        SequenceCase{"three_bytes_last", "\xEF\xBF\xBF", true, 0xFFFF, 3},
        SequenceCase{"four_bytes_first", "\xF0\x90\x80\x80", true, 0x10000, 4},
        SequenceCase{"four_bytes_last", "\xF4\x8F\xBF\xBF", true, 0x10FFFF, 4},
        SequenceCase{"only_the_first_sequence", "\xC3\xA9Z", true, 0xE9, 2},
        SequenceCase{"stray_continuation", "\x80", false, 0, 1},
        SequenceCase{"overlong_lead_c0", "\xC0\x80", false, 0, 1},
        SequenceCase{"overlong_lead_c1", "\xC1\xBF", false, 0, 1},
        SequenceCase{"overlong_three_bytes", "\xE0\x9F\xBF", false, 0, 1},
        SequenceCase{"overlong_four_bytes", "\xF0\x8F\xBF\xBF", false, 0, 1},
        SequenceCase{"encoded_surrogate", "\xED\xA0\x80", false, 0, 1},
        SequenceCase{"above_10ffff", "\xF4\x90\x80\x80", false, 0, 1},
        SequenceCase{"lead_f5", "\xF5\x80\x80\x80", false, 0, 1},
        SequenceCase{"lead_ff", "\xFF", false, 0, 1},
        SequenceCase{"truncated_by_the_end", "\xF0\x9F\x98", false, 0, 3},
        SequenceCase{"broken_by_ascii", "\xE2\x82" "A", false, 0, 2},
        SequenceCase{"broken_by_a_lead", "\xF0\x9F\xC3\xA9", false, 0, 2}),
    [](const testing::TestParamInfo<SequenceCase>& info) { return std::string(info.param.name); });

// Encodes the first and last code point of each length; 0xD800 shows that a surrogate value is
// still written in the plain three-byte pattern ED A0 80, even though the decode table rejects
// those same bytes.
TEST(EncodeOneTest, WritesEachLengthAtItsBoundariesAndSurrogateValuesInThreeBytes) {
  struct Case {
    char32_t cp;
    std::string bytes;
  };
  const Case cases[] = {{0x00, std::string(1, '\0')}, {0x7F, "\x7F"},
                        {0x80, "\xC2\x80"},           {0x7FF, "\xDF\xBF"},
                        {0x800, "\xE0\xA0\x80"},      {0xD800, "\xED\xA0\x80"},
                        {0xFFFF, "\xEF\xBF\xBF"},     {0x10000, "\xF0\x90\x80\x80"},
                        {0x10FFFF, "\xF4\x8F\xBF\xBF"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<uint32_t>(c.cp));
    // Four bytes is the longest UTF-8 sequence, so this buffer fits every case; only the first n
    // bytes are compared.
    char out[4];
    const size_t n = EncodeOne(c.cp, out);
    EXPECT_EQ(std::string(out, n), c.bytes);
  }
}

TEST(DecodeUtf8ToUtf16Test, ReplacesEachIllFormedPartOnceAndSizesBeforeWriting) {
  // "a", U+1F600 (a surrogate pair), a truncated sequence cut by "b", a
  // stray continuation byte, a NUL.
  std::string in = "a\xF0\x9F\x98\x80\xE2\x82" "b\x80";
  // The literal is split so that 'b' is not read into the \x82 escape; the NUL is pushed
  // separately because a string built from a char pointer stops at the first NUL, and it must
  // count in in.size().
  in.push_back('\0');
  // U+1F600 minus 0x10000 is 0xF600; the high unit is 0xD800 + (0xF600 >> 10) = 0xD83D and the low
  // unit is 0xDC00 + (0xF600 & 0x3FF) = 0xDE00; E2 82 cut by 'b' and the lone 80 each become a
  // single 0xFFFD.
  const std::u16string expected = {u'a', 0xD83D, 0xDE00, 0xFFFD, u'b', 0xFFFD, 0};
  // With a null output and zero capacity the call only counts, returning the full 7 units.
  ASSERT_EQ(DecodeUtf8ToUtf16(in.data(), in.size(), nullptr, 0), expected.size());
  std::u16string out(expected.size(), u'?');
  EXPECT_EQ(DecodeUtf8ToUtf16(in.data(), in.size(), out.data(), out.size()), expected.size());
  EXPECT_EQ(out, expected);
  // A short buffer gets what fits; the count is still the whole.
  std::u16string part(2, u'?');
  // With capacity 2, only 'a' and the high surrogate 0xD83D are written, splitting the pair, yet
  // the result is still 7, so a result above the capacity shows the output was cut.
  EXPECT_EQ(DecodeUtf8ToUtf16(in.data(), in.size(), part.data(), part.size()), expected.size());
  EXPECT_EQ(part, expected.substr(0, 2));
}

}  // namespace
