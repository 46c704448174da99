/*
 * Stores UTF-16 text in a detail::TextBlock<char16_t>. UTF-8 input goes through Utf8ToUtf16, which
 * calls Assign on this object with the decoded units. Native-unit input is turned into a unit
 * count by ResolveCount and then handed to the block's Set or Append.
 */
#include "base/strings/strutf16.h"

#include <cstring>

#include "base/strings/strutf8.h"
#include "base/strings/utf_convert.h"

namespace vexo {
namespace {

// Null gives 0. A positive count is taken literally; any other count is found by counting units up
// to the 0 terminator.
uint32_t ResolveCount(const char16_t* text, int count) {
  if (text == nullptr) return 0;
  return count > 0 ? static_cast<uint32_t>(count) : detail::TextBlock<char16_t>::TextLength(text);
}

}  // namespace

strutf16::strutf16(const char16_t* text, int count) { Assign(text, count); }

strutf16::strutf16(const char* text, int length) {
  if (text == nullptr) return;
  // An empty text makes Utf8ToUtf16 return false without touching *this, so the string keeps its
  // default empty state.
  if (length <= 0) length = static_cast<int>(std::strlen(text));
  Utf8ToUtf16(text, length, *this);
}

strutf16::strutf16(const strutf16& other) { block_.CopyFrom(other.block_); }

strutf16::strutf16(const strutf8& text) { *this = text; }

strutf16::~strutf16() { block_.Free(); }

strutf16& strutf16::operator=(const strutf16& other) {
  if (this != &other) block_.CopyFrom(other.block_);
  return *this;
}

strutf16& strutf16::operator=(const strutf8& text) {
  if (text.length() == 0) {
    block_.Free();
  } else {
    Utf8ToUtf16(text.data(), static_cast<int>(text.length()), *this);
  }
  return *this;
}

strutf16& strutf16::operator=(const char* text) {
  if (text == nullptr || text[0] == 0) {
    block_.Free();
  } else {
    Utf8ToUtf16(text, static_cast<int>(std::strlen(text)), *this);
  }
  return *this;
}

void strutf16::Assign(const char16_t* text, int count) {
  uint32_t n = ResolveCount(text, count);
  if (n == 0) {
    block_.Free();
    return;
  }
  block_.Set(text, n);
}

void strutf16::Append(const char16_t* text, int count) {
  uint32_t n = ResolveCount(text, count);
  if (n > 0) block_.Append(text, n);
}

uint32_t strutf16::SetLength(uint32_t length) {
  if (length == 0) {
    block_.Free();
    return 0;
  }
  block_.SetLength(length);
  return length;
}

void strutf16::Reserve(uint32_t length) { block_.Reserve(length); }

}  // namespace vexo
