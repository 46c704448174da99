#ifndef VEXO_BASE_STRINGS_STRUTF16_H_
#define VEXO_BASE_STRINGS_STRUTF16_H_

#include <cstdint>

#include "base/strings/text_block.h"

namespace vexo {

class strutf8;

// A string of UTF-16 units, for texts handed to wide-character interfaces.
//
// Same storage rules as vexo::strutf8, counted in 16-bit units: always
// terminated by a 0 unit when a buffer exists, data() null when empty and
// without a buffer, power-of-two capacities, deep copies. A count of 0 means
// "up to the terminator". No locking; heap exhaustion throws std::bad_alloc.
class strutf16 {
 public:
  strutf16() = default;
  // UTF-16 text of `count` units (0 = up to the terminator).
  strutf16(const char16_t* text, int count);
  // UTF-8 text of `length` bytes (0 = up to the NUL), converted with
  // Utf8ToUtf16; a failed or empty conversion gives an empty string.
  strutf16(const char* text, int length);
  strutf16(const strutf16& other);
  explicit strutf16(const strutf8& text);
  virtual ~strutf16();

  strutf16& operator=(const strutf16& other);
  // Convert from UTF-8; an empty input or null empties and frees.
  strutf16& operator=(const strutf8& text);
  strutf16& operator=(const char* text);

  // Replaces the content; a count of 0 or below means up to the terminator.
  // Nothing to copy empties and frees.
  void Assign(const char16_t* text, int count);
  // Appends `count` units (0 = up to the terminator).
  void Append(const char16_t* text, int count);
  // Sets the length under the assignment rule; 0 empties and frees.
  uint32_t SetLength(uint32_t length);
  // Grows the capacity when `length` is at or above it; never shrinks.
  void Reserve(uint32_t length);

  // May be null when the string is empty.
  const char16_t* data() const { return block_.buffer; }
  char16_t* data() { return block_.buffer; }
  uint32_t length() const { return block_.length; }
  uint32_t capacity() const { return block_.capacity; }

 private:
  detail::TextBlock<char16_t> block_;
};

}  // namespace vexo

#endif  // VEXO_BASE_STRINGS_STRUTF16_H_
