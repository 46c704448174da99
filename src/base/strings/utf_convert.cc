#include "base/strings/utf_convert.h"

#include <cstdint>
#include <cstdlib>
#include <memory>

#include "base/strings/strutf16.h"
#include "base/strings/strutf8.h"
#include "platform/text_utf8_decoder.h"

namespace {

bool IsHighSurrogate(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool IsLowSurrogate(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// Runs the encoding rules over the units; with `out` null it only counts.
size_t EncodeUtf8(const char16_t* units, size_t count, unsigned char* out) {
  size_t n = 0;
  auto put = [&n, out](uint32_t byte) {
    if (out != nullptr) out[n] = static_cast<unsigned char>(byte);
    ++n;
  };
  for (size_t i = 0; i < count; ++i) {
    uint32_t u = units[i];
    if (u == 0) {
      put(0xC0);
      put(0x80);
    } else if (u < 0x80) {
      put(u);
    } else if (u < 0x800) {
      put(0xC0 | (u >> 6));
      put(0x80 | (u & 0x3F));
    } else if (IsHighSurrogate(units[i]) && i + 1 < count && IsLowSurrogate(units[i + 1])) {
      uint32_t cp = 0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00u);
      put(0xF0 | (cp >> 18));
      put(0x80 | ((cp >> 12) & 0x3F));
      put(0x80 | ((cp >> 6) & 0x3F));
      put(0x80 | (cp & 0x3F));
      ++i;
    } else {
      put(0xE0 | (u >> 12));
      put(0x80 | ((u >> 6) & 0x3F));
      put(0x80 | (u & 0x3F));
    }
  }
  return n;
}

}  // namespace

bool Utf8ToUtf16(const char* text, int count, vexo::strutf16& target) {
  if (text == nullptr || count <= 0) return false;
  size_t bytes = static_cast<size_t>(count);
  size_t units = vexo::platform::DecodeUtf8ToUtf16(text, bytes, nullptr, 0);
  std::unique_ptr<char16_t[]> block(new char16_t[units]);
  vexo::platform::DecodeUtf8ToUtf16(text, bytes, block.get(), units);
  // Any non-empty input decodes to at least one unit.
  target.Assign(block.get(), static_cast<int>(units));
  return true;
}

bool Utf16ToUtf8(const char16_t* units, int count, vexo::strutf8& target) {
  if (units == nullptr || count <= 0) return false;
  size_t n = static_cast<size_t>(count);
  size_t bytes = EncodeUtf8(units, n, nullptr);
  std::unique_ptr<unsigned char[]> block(new unsigned char[bytes]);
  EncodeUtf8(units, n, block.get());
  target.SetData(block.get(), static_cast<uint32_t>(bytes));
  return true;
}
