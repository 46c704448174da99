#ifndef VEXO_BASE_STRINGS_STREAM_H_
#define VEXO_BASE_STRINGS_STREAM_H_

#include <cstdint>

#include "base/strings/text_block.h"

namespace vexo {

// A byte buffer with an explicit length, laid out and grown like
// vexo::strutf8: the bytes are arbitrary, yet a NUL always follows them when
// a buffer exists; data() is null when the buffer is empty and freed.
// Copies are deep. No locking; heap exhaustion throws std::bad_alloc.
class stream {
 public:
  stream() = default;
  stream(const stream& other);
  // Text of `length` bytes (0 = up to the NUL).
  stream(const char* text, int length);
  // Exactly `count` raw bytes; null or 0 gives an empty buffer.
  stream(const void* data, uint32_t count);
  virtual ~stream();

  stream& operator=(const stream& other);
  // Sets the text's bytes up to its NUL; null empties and frees.
  stream& operator=(const char* text);

  // Replaces the content with exactly `count` bytes; null or 0 empties.
  void SetData(const void* data, uint32_t count);
  // Appends exactly `count` bytes (0 appends nothing).
  void AppendData(const void* data, uint32_t count);
  // Sets the length. 0 empties, frees and returns 0; otherwise returns the
  // length. Bytes between the old and the new length are not cleared.
  uint32_t SetLength(uint32_t length);
  // Grows the capacity when `length` is at or above it; never shrinks.
  void Reserve(uint32_t length);

  // May be null when the buffer is empty.
  const char* data() const { return block_.buffer; }
  char* data() { return block_.buffer; }
  uint32_t length() const { return block_.length; }
  uint32_t capacity() const { return block_.capacity; }

 private:
  detail::TextBlock<char> block_;
};

}  // namespace vexo

#endif  // VEXO_BASE_STRINGS_STREAM_H_
