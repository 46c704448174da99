#ifndef VEXO_PLATFORM_TEXT_UTF8_DECODER_H_
#define VEXO_PLATFORM_TEXT_UTF8_DECODER_H_

#include <cstddef>

namespace vexo::platform {

// The platform's UTF-8 to UTF-16 decoder.
//
// Decodes `count` bytes of `src` (NUL bytes included, they become U+0000) and
// writes the UTF-16 units to `dst`, at most `dst_units` of them; `dst` may be
// null when `dst_units` is 0. Returns the number of units the whole input
// decodes to, so a first call with no buffer sizes the second.
//
// Never fails: each maximal ill-formed subsequence (a stray continuation
// byte, a truncated or overlong sequence, an encoded surrogate, a value above
// U+10FFFF) becomes one U+FFFD. Code points above U+FFFF become surrogate
// pairs. Stateless; any thread may call it.
size_t DecodeUtf8ToUtf16(const char* src, size_t count, char16_t* dst, size_t dst_units);

}  // namespace vexo::platform

#endif  // VEXO_PLATFORM_TEXT_UTF8_DECODER_H_
