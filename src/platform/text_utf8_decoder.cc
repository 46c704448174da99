#include "platform/text_utf8_decoder.h"

#include <cstdint>

namespace vexo::platform {
namespace {

constexpr char16_t kReplacement = 0xFFFD;

// Writes one unit when it fits; counts it in any case.
class UnitSink {
 public:
  UnitSink(char16_t* dst, size_t capacity) : dst_(dst), capacity_(capacity) {}

  void Put(char16_t unit) {
    if (count_ < capacity_) dst_[count_] = unit;
    ++count_;
  }

  void PutCodePoint(uint32_t cp) {
    if (cp < 0x10000) {
      Put(static_cast<char16_t>(cp));
    } else {
      cp -= 0x10000;
      Put(static_cast<char16_t>(0xD800 + (cp >> 10)));
      Put(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    }
  }

  size_t count() const { return count_; }

 private:
  char16_t* dst_;
  size_t capacity_;
  size_t count_ = 0;
};

}  // namespace

size_t DecodeUtf8ToUtf16(const char* src, size_t count, char16_t* dst, size_t dst_units) {
  UnitSink sink(dst, dst != nullptr ? dst_units : 0);
  const auto* bytes = reinterpret_cast<const uint8_t*>(src);
  size_t i = 0;
  while (i < count) {
    uint8_t lead = bytes[i];
    if (lead < 0x80) {
      sink.Put(lead);
      ++i;
      continue;
    }
    // Number of continuation bytes and the allowed range of the first one,
    // which rules out overlong forms, surrogates and values above U+10FFFF.
    int trail;
    uint8_t low = 0x80;
    uint8_t high = 0xBF;
    uint32_t cp;
    if (lead >= 0xC2 && lead <= 0xDF) {
      trail = 1;
      cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      trail = 2;
      cp = lead & 0x0F;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      trail = 3;
      cp = lead & 0x07;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      sink.Put(kReplacement);
      ++i;
      continue;
    }
    ++i;
    bool complete = true;
    for (int k = 0; k < trail; ++k) {
      if (i >= count || bytes[i] < low || bytes[i] > high) {
        complete = false;
        break;
      }
      cp = (cp << 6) | (bytes[i] & 0x3F);
      ++i;
      low = 0x80;
      high = 0xBF;
    }
    // An incomplete sequence is replaced as a whole; the byte that broke it
    // starts the next sequence.
    if (complete) {
      sink.PutCodePoint(cp);
    } else {
      sink.Put(kReplacement);
    }
  }
  return sink.count();
}

}  // namespace vexo::platform
