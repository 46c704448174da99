// The UTF conversions. Any bytes decode to UTF-16 as a reference decoder
// says (each maximal ill-formed subsequence becomes one U+FFFD), valid UTF-8
// without NULs survives UTF-8 to UTF-16 and back, and UTF-16 without lone
// surrogates or NULs survives the way the other way round.
#include <string>

#include "base/strings/strutf16.h"
#include "base/strings/strutf8.h"
#include "base/strings/utf_convert.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/vexo_strings.h"
#include "platform/utf8/utf8.h"

namespace {

using fuzz::Text;
using fuzz::Units;

// UTF-8 decoding by the well-formed byte sequences of the Unicode standard
// (table 3-7), replacing each maximal ill-formed subsequence with U+FFFD.
std::u16string ReferenceDecode(const std::string& bytes, bool* valid) {
  // Sets *valid to false as soon as any U+FFFD is produced.
  std::u16string out;
  *valid = true;
  size_t i = 0;
  while (i < bytes.size()) {
    auto b = static_cast<unsigned char>(bytes[i]);
    int need;
    // lo and hi bound the first continuation byte. E0 needs A0 or more (no overlong form), ED
    // allows at most 9F (no surrogates), F0 needs 90 or more, and F4 allows at most 8F (nothing
    // above U+10FFFF).
    unsigned char lo = 0x80, hi = 0xBF;
    uint32_t cp;
    if (b < 0x80) {
      out += static_cast<char16_t>(b);
      ++i;
      continue;
    } else if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
      cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 2;
      cp = b & 0x0F;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3;
      cp = b & 0x07;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      out += u'\xFFFD';
      *valid = false;
      ++i;
      continue;
    }
    size_t j = i + 1;
    int got = 0;
    while (got < need && j < bytes.size()) {
      auto c = static_cast<unsigned char>(bytes[j]);
      // A byte outside the bounds is not consumed, so it starts the next sequence. For example,
      // "\xE2\x82A" gives one U+FFFD and then 'A'.
      if (c < lo || c > hi) break;
      cp = (cp << 6) | (c & 0x3F);
      // Only the first continuation byte has the narrowed bounds. The later ones take 80–BF.
      lo = 0x80;
      hi = 0xBF;
      ++j;
      ++got;
    }
    if (got < need) {
      out += u'\xFFFD';
      *valid = false;
      // The lead byte and the continuation bytes it accepted become one U+FFFD together.
      i = j;
      continue;
    }
    // A code point above the BMP is split into a surrogate pair. For example, U+1F600 minus
    // 0x10000 is 0xF600, giving D800+0x3D = D83D and DC00+0x200 = DE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (cp >> 10));
      out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
    i = j;
  }
  return out;
}

// A high surrogate directly followed by a low one is stepped over as a pair. Any other surrogate
// unit counts as lone.
bool HasLoneSurrogate(const std::u16string& units) {
  for (size_t i = 0; i < units.size(); ++i) {
    char16_t u = units[i];
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
        ++i;
        continue;
      }
      return true;
    }
    if (u >= 0xDC00 && u <= 0xDFFF) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  bool valid = false;
  std::u16string expected = ReferenceDecode(bytes, &valid);

  // UTF-8 to UTF-16, against the reference.
  vexo::strutf16 wide;
  bool converted = Utf8ToUtf16(bytes.data(), static_cast<int>(bytes.size()), wide);
  FUZZ_CHECK(converted == !bytes.empty(), "only an empty input is refused");
  FUZZ_CHECK(Units(wide) == expected, "decodes as the reference: " + fuzz::Hex(bytes));
  // With a null buffer of size 0, the call must return the number of units the decoded text needs.
  FUZZ_CHECK(
      vexo::utf8::DecodeUtf8ToUtf16(bytes.data(), bytes.size(), nullptr, 0) == expected.size(),
      "the sizing call counts the units");
  FUZZ_CHECK(!HasLoneSurrogate(Units(wide)), "decoded text holds no lone surrogate");
  bool all_sequences_valid = true;
  // Each step must consume at least one byte and stay within the input, so the walk ends. The
  // validity of every step must match the reference's verdict.
  for (size_t i = 0; i < bytes.size();) {
    const auto d = vexo::utf8::DecodeOne(data + i, size - i);
    FUZZ_CHECK(d.length >= 1 && d.length <= size - i, "a sequence stays within the input");
    all_sequences_valid = all_sequences_valid && d.valid;
    i += d.length;
  }
  FUZZ_CHECK(all_sequences_valid == valid, "strict decoding agrees on validity: " + fuzz::Hex(bytes));

  // And back: exact for valid text without NULs (a NUL is written C0 80).
  vexo::strutf8 narrow;
  if (!expected.empty()) {
    FUZZ_CHECK(Utf16ToUtf8(wide.data(), static_cast<int>(wide.length()), narrow), "re-encodes");
    if (valid && bytes.find('\0') == std::string::npos) {
      FUZZ_CHECK(Text(narrow) == bytes, "valid UTF-8 round trip: " + fuzz::Hex(bytes));
    }
    FUZZ_CHECK(Text(narrow).find('\0') == std::string::npos, "the output holds no NUL byte");
  }

  // The bytes as UTF-16 units, to UTF-8 and back.
  std::u16string units;
  // The same bytes are reinterpreted as little-endian UTF-16, and an odd last byte is dropped.
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    units += static_cast<char16_t>(static_cast<uint8_t>(bytes[i]) |
                                   (static_cast<uint8_t>(bytes[i + 1]) << 8));
  }
  if (!units.empty()) {
    vexo::strutf8 encoded;
    FUZZ_CHECK(Utf16ToUtf8(units.data(), static_cast<int>(units.size()), encoded), "encodes");
    bool encoded_valid = false;
    std::u16string decoded = ReferenceDecode(Text(encoded), &encoded_valid);
    // Only well-formed units without NUL must round-trip. Any other units need only to encode.
    if (!HasLoneSurrogate(units) && units.find(u'\0') == std::u16string::npos) {
      FUZZ_CHECK(encoded_valid && decoded == units, "UTF-16 round trip: " + fuzz::Hex(bytes));
    }
    // The string classes convert the same way.
    vexo::strutf16 from_units(units.data(), static_cast<int>(units.size()));
    FUZZ_CHECK(Text(vexo::strutf8(from_units)) == Text(encoded), "strutf8 from strutf16");
    const std::string t = Text(encoded);
    FUZZ_CHECK(Units(vexo::strutf16(encoded)) ==
                   Units(vexo::strutf16(t.data(), static_cast<int>(t.size()))),
               "strutf16 from strutf8");
  }
  return 0;
}

void fuzz::WriteSeeds(Seeds& seeds) {
  const char16_t* texts[] = {u"plain ascii", u"caf\u00e9 \u20ac \u4e2d\u6587", u"\U0001F600 emoji",
                             u"lone \xD800 high", u"nul \0 inside"};
  for (const char16_t* t : texts) {
    std::u16string units(t);
    // Read as a C string, the literal stops at its NUL and becomes "nul ". It is rebuilt here with
    // its full 12 units.
    if (units == u"nul ") units = std::u16string(u"nul \0 inside", 12);
    vexo::strutf8 text;
    Utf16ToUtf8(units.data(), static_cast<int>(units.size()), text);
    seeds.Add(Text(text));
  }
  seeds.Add(
      "\xC0\x80 \xED\xA0\x80 \xF4\x90\x80\x80 \xE2\x82");  // overlong, surrogate, too big, cut
}
