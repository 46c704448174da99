// The UTF-8 codec: one sequence at a time, and whole texts to UTF-16.
//
// Decoding follows the Unicode rules for well-formed UTF-8: no overlong
// forms, no encoded surrogates, nothing above U+10FFFF. An ill-formed input
// is reported as its maximal ill-formed subsequence, which a lenient caller
// replaces with one U+FFFD and a strict caller refuses.
//
// Stateless; any thread may call every function.
#ifndef VEXO_PLATFORM_UTF8_UTF8_H_
#define VEXO_PLATFORM_UTF8_UTF8_H_

#include <cstddef>
#include <cstdint>

namespace vexo::utf8 {

constexpr char32_t kReplacement = 0xFFFD;
constexpr char32_t kMaxCodePoint = 0x10FFFF;

struct Decoded {
  char32_t code_point;  // valid only when `valid`
  size_t length;        // bytes taken, at least 1
  bool valid;
};

// Decodes the sequence that starts at bytes[0] (count >= 1). When it is
// ill-formed, `length` is that of its maximal ill-formed subsequence: the
// byte that broke it starts the next sequence.
Decoded DecodeOne(const unsigned char* bytes, size_t count);

// Writes the 1 to 4 bytes of `cp` (at most kMaxCodePoint; surrogate values
// are written in the three-byte form, for callers that keep lone UTF-16
// surrogates) to `out`, which holds 4 bytes, and returns how many.
size_t EncodeOne(char32_t cp, char* out);

// Decodes `count` bytes of `src` (NUL bytes included, they become U+0000) and
// writes the UTF-16 units to `dst`, at most `dst_units` of them; `dst` may be
// null when `dst_units` is 0. Returns the number of units the whole input
// decodes to, so a first call with no buffer sizes the second. Never fails:
// each maximal ill-formed subsequence becomes one U+FFFD; code points above
// U+FFFF become surrogate pairs.
size_t DecodeUtf8ToUtf16(const char* src, size_t count, char16_t* dst, size_t dst_units);

}  // namespace vexo::utf8

#endif  // VEXO_PLATFORM_UTF8_UTF8_H_
