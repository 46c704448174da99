#ifndef VEXO_BASE_STRINGS_STRUTF8_H_
#define VEXO_BASE_STRINGS_STRUTF8_H_

#include <cstdint>

#include "base/strings/text_block.h"

namespace vexo {

class strutf16;
class stream;

// An 8-bit string whose bytes are UTF-8 by convention.
//
// The text is always NUL-terminated when a buffer exists; an empty string may
// have no buffer at all, and then data() is null (readers treat null as an
// empty text). Capacities are power-of-two buckets: appends only grow them,
// assignments (Assign, SetData, SetLength, Format) also give memory back when
// the new size is below half the capacity. Operations that leave nothing
// free the buffer.
//
// Wherever a text pointer comes with a length, a length of 0 (or below)
// means "up to the NUL"; the raw byte operations (SetData, AppendData) take
// their count literally. Copies are deep. No locking: one string belongs to
// one thread at a time. Heap exhaustion throws std::bad_alloc.
class strutf8 {
 public:
  strutf8(const char* text = nullptr, int length = 0);  // NOLINT: implicit on purpose
  strutf8(const strutf8& other);
  // Converts with Utf16ToUtf8; an empty source gives an empty string.
  explicit strutf8(const strutf16& other);
  virtual ~strutf8();

  strutf8& operator=(const strutf8& other);
  // Assigns up to the NUL; null empties and frees.
  strutf8& operator=(const char* text);
  // Takes the buffer's bytes and length as they are.
  strutf8& operator=(const stream& bytes);
  // Appends up to the NUL; null appends nothing.
  strutf8& operator+=(const char* text);

  // Replaces the content. A null or empty text empties and frees; otherwise
  // `length` bytes are copied (NULs included) when it is above 0.
  void Assign(const char* text, int length);
  // Replaces the content with exactly `count` bytes; null or 0 empties.
  void SetData(const void* data, uint32_t count);
  // Sets the length. 0 empties, frees and returns 0; otherwise returns the
  // length. Bytes between the old and the new length are not cleared.
  uint32_t SetLength(uint32_t length);
  // Grows the capacity when `length` is at or above it; never shrinks.
  void Reserve(uint32_t length);
  // Gives memory back when `length` + 1 is below half the capacity.
  void Shrink(uint32_t length);

  void Append(const char* text, int length);
  // Appends exactly `count` bytes (0 appends nothing).
  void AppendData(const void* data, uint32_t count);

  // Index of the first occurrence of `needle` at or after `start`, or -1.
  // With `ignore_case`, ASCII letters compare case-insensitively. An empty
  // needle is never found.
  int Find(const char* needle, int start = 0, bool ignore_case = false) const;
  // Index of the last occurrence that starts at or before
  // length - skip - needle length, or -1. An empty needle is never found.
  int ReverseFind(const char* needle, int skip = 0, bool ignore_case = false) const;
  // Replaces `count` bytes at `pos` with `text`; nothing changes when text is
  // null or the range leaves the string.
  void Replace(uint32_t pos, uint32_t count, const char* text);
  // Bytes from `pos`: `count` of them, or up to the NUL for count 0 and
  // count UINT32_MAX. Empty when the range leaves the string.
  strutf8 SubStr(uint32_t pos, uint32_t count = UINT32_MAX) const;
  // Lower-cases ASCII letters, skipping the trail bytes of multi-byte
  // sequences.
  strutf8& MakeLower();
  // Strips blanks, tabs, CR and LF at the end (`right`) and/or the start
  // (`left`). A string stripped to nothing is freed.
  strutf8& Trim(bool right = true, bool left = true);
  // Replaces the content with printf-style output. Output of 524,288 bytes
  // or more, or no output at all, leaves the string empty and freed. No
  // argument may point into this string's own text.
  strutf8& Format(const char* format, ...) __attribute__((format(printf, 2, 3)));

  // May be null when the string is empty.
  const char* data() const { return block_.buffer; }
  char* data() { return block_.buffer; }
  uint32_t length() const { return block_.length; }
  uint32_t capacity() const { return block_.capacity; }

 private:
  detail::TextBlock<char> block_;
};

strutf8 operator+(const strutf8& left, const strutf8& right);
strutf8 operator+(const strutf8& left, const char* right);

}  // namespace vexo

#endif  // VEXO_BASE_STRINGS_STRUTF8_H_
