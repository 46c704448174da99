/*
 * Each method forwards to detail::TextBlock<char>. The methods that take data screen out null
 * pointers and zero counts first, because the block's Set and Append require a count above 0.
 * Emptying goes through Free, so data() becomes null.
 */
#include "base/strings/stream.h"

#include <cstring>

namespace vexo {

stream::stream(const stream& other) { block_.CopyFrom(other.block_); }

stream::stream(const char* text, int length) {
  if (text == nullptr) return;
  // A length of 0 or below falls back to strlen, so a 3-byte text passed with length 0 stores 3
  // bytes.
  SetData(text,
          length > 0 ? static_cast<uint32_t>(length) : static_cast<uint32_t>(std::strlen(text)));
}

stream::stream(const void* data, uint32_t count) { SetData(data, count); }

stream::~stream() { block_.Free(); }

stream& stream::operator=(const stream& other) {
  if (this != &other) block_.CopyFrom(other.block_);
  return *this;
}

stream& stream::operator=(const char* text) {
  if (text == nullptr) {
    block_.Free();
  } else {
    SetData(text, static_cast<uint32_t>(std::strlen(text)));
  }
  return *this;
}

void stream::SetData(const void* data, uint32_t count) {
  if (data == nullptr || count == 0) {
    block_.Free();
    return;
  }
  block_.Set(static_cast<const char*>(data), count);
}

void stream::AppendData(const void* data, uint32_t count) {
  if (data == nullptr || count == 0) return;
  block_.Append(static_cast<const char*>(data), count);
}

uint32_t stream::SetLength(uint32_t length) {
  if (length == 0) {
    block_.Free();
    return 0;
  }
  block_.SetLength(length);
  return length;
}

void stream::Reserve(uint32_t length) { block_.Reserve(length); }

}  // namespace vexo
