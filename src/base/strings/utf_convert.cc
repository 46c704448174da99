/*
 * Converts between the two string types: UTF-8 to UTF-16 through the platform decoder, and UTF-16
 * to UTF-8 through EncodeUtf8. Each direction runs its encoder twice. The first run passes no
 * output and sizes a temporary block; the second fills that block, which then goes to the target's
 * Assign or SetData.
 */
#include "base/strings/utf_convert.h"

#include <cstdint>
#include <cstring>
#include <cstdlib>
#include <memory>

#include "base/strings/strutf16.h"
#include "base/strings/strutf8.h"
#include "platform/utf8/utf8.h"

namespace {

bool IsHighSurrogate(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool IsLowSurrogate(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// Runs the encoding rules over the units; with `out` null it only counts.
size_t EncodeUtf8(const char16_t* units, size_t count, char* out) {
  size_t n = 0;
  char bytes[4];
  for (size_t i = 0; i < count; ++i) {
    char32_t cp = units[i];
    size_t length;
    if (cp == 0) {
      bytes[0] = static_cast<char>(0xC0);
      bytes[1] = static_cast<char>(0x80);
      length = 2;
    } else {
      if (IsHighSurrogate(units[i]) && i + 1 < count && IsLowSurrogate(units[i + 1])) {
        // Example: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. A high surrogate
        // without a following low one is encoded as itself.
        cp = 0x10000 + ((cp - 0xD800) << 10) + (units[i + 1] - 0xDC00u);
        ++i;
      }
      length = vexo::utf8::EncodeOne(cp, bytes);
    }
    if (out != nullptr) std::memcpy(out + n, bytes, length);
    n += length;
  }
  return n;
}

}  // namespace

bool Utf8ToUtf16(const char* text, int count, vexo::strutf16& target) {
  if (text == nullptr || count <= 0) return false;
  size_t bytes = static_cast<size_t>(count);
  size_t units = vexo::utf8::DecodeUtf8ToUtf16(text, bytes, nullptr, 0);
  std::unique_ptr<char16_t[]> block(new char16_t[units]);
  vexo::utf8::DecodeUtf8ToUtf16(text, bytes, block.get(), units);
  // Any non-empty input decodes to at least one unit.
  target.Assign(block.get(), static_cast<int>(units));
  return true;
}

bool Utf16ToUtf8(const char16_t* units, int count, vexo::strutf8& target) {
  if (units == nullptr || count <= 0) return false;
  size_t n = static_cast<size_t>(count);
  size_t bytes = EncodeUtf8(units, n, nullptr);
  std::unique_ptr<char[]> block(new char[bytes]);
  EncodeUtf8(units, n, block.get());
  // SetData copies exactly `bytes` bytes, so no NUL scan is involved.
  target.SetData(block.get(), static_cast<uint32_t>(bytes));
  return true;
}
