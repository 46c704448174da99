#ifndef VEXO_BASE_STRINGS_UTF_CONVERT_H_
#define VEXO_BASE_STRINGS_UTF_CONVERT_H_

namespace vexo {
class strutf8;
class strutf16;
}  // namespace vexo

// Decodes `count` bytes of UTF-8 into `target` (platform/utf8/utf8.h).
// Malformed sequences become U+FFFD; NUL bytes become U+0000. Returns false,
// leaving `target` untouched, when `text` is null or `count` is 0 or below;
// true otherwise.
bool Utf8ToUtf16(const char* text, int count, vexo::strutf16& target);

// Encodes `count` UTF-16 units into `target` as UTF-8, with U+0000 written as
// C0 80 (the output never holds a NUL byte), valid surrogate pairs as one
// four-byte sequence and any other unit from U+0800 up (lone surrogates
// included) as three bytes of the unit itself. Returns false, leaving
// `target` untouched, when `units` is null or `count` is 0 or below.
bool Utf16ToUtf8(const char16_t* units, int count, vexo::strutf8& target);

#endif  // VEXO_BASE_STRINGS_UTF_CONVERT_H_
