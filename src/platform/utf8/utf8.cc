/*
 * Decodes and encodes single UTF-8 sequences and converts whole byte strings to UTF-16. DecodeOne
 * validates one sequence by narrowing the allowed range of the first continuation byte for each
 * lead byte. DecodeUtf8ToUtf16 walks the input with DecodeOne, advancing by each returned length,
 * and emits U+FFFD for an invalid result or a surrogate pair above U+FFFF.
 */
#include "platform/utf8/utf8.h"

namespace vexo::utf8 {

Decoded DecodeOne(const unsigned char* bytes, size_t count) {
  const unsigned char lead = bytes[0];
  if (lead < 0x80) return Decoded{lead, 1, true};
  // Number of continuation bytes and the allowed range of the first one,
  // which rules out overlong forms, surrogates and values above U+10FFFF.
  int trail;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  char32_t cp;
  if (lead >= 0xC2 && lead <= 0xDF) {
    trail = 1;
    cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    trail = 2;
    cp = lead & 0x0F;
    // E0 needs A0..BF next, which rejects overlong three-byte forms; ED caps it at 9F, which
    // rejects the surrogates D800..DFFF.
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    trail = 3;
    cp = lead & 0x07;
    // F0 needs at least 90, which rejects overlong four-byte forms; F4 caps at 8F, so nothing
    // exceeds U+10FFFF.
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return Decoded{0, 1, false};
  }
  size_t i = 1;
  for (int k = 0; k < trail; ++k) {
    // On failure the length stops before the offending byte: E2 82 41 gives length 2, invalid, and
    // 41 then decodes as 'A'.
    if (i >= count || bytes[i] < low || bytes[i] > high) return Decoded{0, i, false};
    cp = (cp << 6) | (bytes[i] & 0x3F);
    ++i;
    // Only the first continuation byte has a narrowed range; the later ones accept any value from
    // 80 to BF.
    low = 0x80;
    high = 0xBF;
  }
  return Decoded{cp, i, true};
}

size_t EncodeOne(char32_t cp, char* out) {
  auto* o = reinterpret_cast<unsigned char*>(out);
  if (cp < 0x80) {
    o[0] = static_cast<unsigned char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    o[0] = static_cast<unsigned char>(0xC0 | (cp >> 6));
    o[1] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    o[0] = static_cast<unsigned char>(0xE0 | (cp >> 12));
    o[1] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
    o[2] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
    return 3;
  }
  o[0] = static_cast<unsigned char>(0xF0 | (cp >> 18));
  o[1] = static_cast<unsigned char>(0x80 | ((cp >> 12) & 0x3F));
  o[2] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
  o[3] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
  return 4;
}

size_t DecodeUtf8ToUtf16(const char* src, size_t count, char16_t* dst, size_t dst_units) {
  const size_t capacity = dst != nullptr ? dst_units : 0;
  size_t units = 0;
  // Counts every unit but writes only within capacity, so the result is the full size even when
  // dst is short or null.
  auto put = [&](char16_t unit) {
    if (units < capacity) dst[units] = unit;
    ++units;
  };
  const auto* bytes = reinterpret_cast<const unsigned char*>(src);
  size_t i = 0;
  while (i < count) {
    const Decoded d = DecodeOne(bytes + i, count - i);
    i += d.length;
    if (!d.valid) {
      put(static_cast<char16_t>(kReplacement));
    } else if (d.code_point < 0x10000) {
      put(static_cast<char16_t>(d.code_point));
    } else {
      // Example U+1F600: v = 0xF600, so the high unit is 0xD800 + 0x3D = 0xD83D and the low unit
      // is 0xDC00 + 0x200 = 0xDE00.
      const char32_t v = d.code_point - 0x10000;
      put(static_cast<char16_t>(0xD800 + (v >> 10)));
      put(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
    }
  }
  return units;
}

}  // namespace vexo::utf8
