/*
 * Implements the byte string on top of detail::TextBlock<char>. Texts are resolved to a byte count
 * by ResolveLength and passed to the block's Set or Append, and sizing goes through its Fit,
 * Reserve or Shrink, so the capacity buckets and the NUL terminator hold after each call. Find
 * runs a Knuth-Morris-Pratt scan and ReverseFind a plain backward scan. Replace, Trim and Format
 * edit the buffer in place and re-terminate it.
 */
#include "base/strings/strutf8.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>

#include "base/strings/stream.h"
#include "base/strings/strutf16.h"
#include "base/strings/utf_convert.h"

namespace vexo {
namespace {

// Largest buffer Format tries; output of this size or more gives up.
constexpr uint32_t kFormatLimit = 524288;
// Format starts at the larger of this and the current length and doubles the size on each retry.
constexpr uint32_t kFormatStart = 1024;
// Needles up to this size keep their failure table on the stack.
constexpr int kLocalTableSize = 50;

char FoldUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 0x20) : c; }

bool IsTrimmed(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

uint32_t ResolveLength(const char* text, int length) {
  if (text == nullptr) return 0;
  return length > 0 ? static_cast<uint32_t>(length) : static_cast<uint32_t>(std::strlen(text));
}

}  // namespace

strutf8::strutf8(const char* text, int length) { Assign(text, length); }

strutf8::strutf8(const strutf8& other) { block_.CopyFrom(other.block_); }

strutf8::strutf8(const strutf16& other) {
  if (other.length() > 0) Utf16ToUtf8(other.data(), static_cast<int>(other.length()), *this);
}

strutf8::~strutf8() { block_.Free(); }

strutf8& strutf8::operator=(const strutf8& other) {
  if (this != &other) block_.CopyFrom(other.block_);
  return *this;
}

strutf8& strutf8::operator=(const char* text) {
  Assign(text, 0);
  return *this;
}

strutf8& strutf8::operator=(const stream& bytes) {
  SetData(bytes.data(), bytes.length());
  return *this;
}

strutf8& strutf8::operator+=(const char* text) {
  Append(text, 0);
  return *this;
}

void strutf8::Assign(const char* text, int length) {
  uint32_t n = ResolveLength(text, length);
  if (n == 0) {
    block_.Free();
    return;
  }
  block_.Set(text, n);
}

void strutf8::SetData(const void* data, uint32_t count) {
  if (data == nullptr || count == 0) {
    block_.Free();
    return;
  }
  block_.Set(static_cast<const char*>(data), count);
}

uint32_t strutf8::SetLength(uint32_t length) {
  if (length == 0) {
    block_.Free();
    return 0;
  }
  block_.SetLength(length);
  return length;
}

void strutf8::Reserve(uint32_t length) { block_.Reserve(length); }

void strutf8::Shrink(uint32_t length) {
  if (block_.buffer == nullptr) return;
  block_.Shrink(length);
  // block_.Shrink only resizes, so a length beyond the new capacity is clamped to capacity - 1 and
  // re-terminated. Example: with capacity 1024 and length 900, Shrink(10) needs 11, which is below
  // 512, so the block resizes to 16 and the length becomes 15.
  if (block_.length >= block_.capacity) {
    block_.length = block_.capacity - 1;
    block_.Terminate();
  }
}

void strutf8::Append(const char* text, int length) {
  uint32_t n = ResolveLength(text, length);
  if (n > 0) block_.Append(text, n);
}

void strutf8::AppendData(const void* data, uint32_t count) {
  if (data == nullptr || count == 0) return;
  block_.Append(static_cast<const char*>(data), count);
}

int strutf8::Find(const char* needle, int start, bool ignore_case) const {
  if (needle == nullptr) return -1;
  int n = static_cast<int>(block_.length);
  int l = static_cast<int>(std::strlen(needle));
  if (start < 0) start = 0;
  if (l == 0 || start >= n || n - start < l) return -1;

  auto fold = [ignore_case](char c) { return ignore_case ? FoldUpper(c) : c; };

  // Failure table: entry i is the length minus one of the longest proper
  // border of needle[0..i], -1 when there is none.
  int local[kLocalTableSize];
  std::unique_ptr<int[]> heap;
  int* fail = local;
  if (l > kLocalTableSize) {
    heap.reset(new int[l]);
    fail = heap.get();
  }
  // Example: "abab" gives -1, -1, 0, 1. Folding is applied while the table is built, so it agrees
  // with the folded comparisons of the scan.
  fail[0] = -1;
  for (int i = 1; i < l; ++i) {
    int k = fail[i - 1];
    while (k >= 0 && fold(needle[k + 1]) != fold(needle[i])) k = fail[k];
    fail[i] = (fold(needle[k + 1]) == fold(needle[i])) ? k + 1 : -1;
  }

  const char* text = block_.buffer;
  int matched = -1;  // index in the needle of the last matched byte
  for (int i = start; i < n; ++i) {
    while (matched >= 0 && fold(needle[matched + 1]) != fold(text[i])) matched = fail[matched];
    if (fold(needle[matched + 1]) == fold(text[i])) ++matched;
    if (matched == l - 1) return i - l + 1;
  }
  return -1;
}

int strutf8::ReverseFind(const char* needle, int skip, bool ignore_case) const {
  if (needle == nullptr || needle[0] == 0) return -1;
  int l = static_cast<int>(std::strlen(needle));
  if (skip < 0) skip = 0;
  // pos is the last start allowed. With length 10, skip 2 and a 3-byte needle, the scan tries 5,
  // 4, ... 0.
  int pos = static_cast<int>(block_.length) - skip - l;
  if (pos < 0) return -1;
  const char* text = block_.buffer;
  for (; pos >= 0; --pos) {
    int i = 0;
    if (ignore_case) {
      while (i < l && FoldUpper(text[pos + i]) == FoldUpper(needle[i])) ++i;
    } else {
      while (i < l && text[pos + i] == needle[i]) ++i;
    }
    if (i == l) return pos;
  }
  return -1;
}

void strutf8::Replace(uint32_t pos, uint32_t count, const char* text) {
  uint32_t n = block_.length;
  if (text == nullptr || pos > n || static_cast<uint64_t>(pos) + count > n) return;
  if (block_.buffer == nullptr) {
    // Only an insertion into an empty string is left.
    Append(text, 0);
    return;
  }
  // A text taken from this string is copied before the block moves.
  strutf8 own;
  if (block_.Contains(text)) {
    own.Assign(text, 0);
    // Contains counts the terminator, so a text that starts at the NUL copies as empty. own then
    // has no buffer, and the empty literal is used instead.
    text = own.data() != nullptr ? own.data() : "";
  }
  uint32_t t = static_cast<uint32_t>(std::strlen(text));
  uint32_t tail = n - pos - count;
  if (t > 0) {
    uint64_t new_length = static_cast<uint64_t>(n) - count + t;
    if (new_length >= UINT32_MAX) throw std::bad_alloc();
    // Growth is needed only when the text is longer than the removed range. Reserve keeps the
    // bytes and the length, so the moves below still see the old layout.
    if (count < t && new_length >= block_.capacity) {
      block_.Reserve(static_cast<uint32_t>(new_length));
    }
    // The tail moves before the text is copied, so the copy cannot overwrite bytes that still have
    // to move. memmove handles the overlap in either direction.
    std::memmove(block_.buffer + pos + t, block_.buffer + pos + count, tail);
    std::memcpy(block_.buffer + pos, text, t);
    block_.length = static_cast<uint32_t>(new_length);
  } else {
    std::memmove(block_.buffer + pos, block_.buffer + pos + count, tail);
    block_.length = n - count;
  }
  block_.Terminate();
}

strutf8 strutf8::SubStr(uint32_t pos, uint32_t count) const {
  uint32_t n = block_.length;
  if (block_.buffer == nullptr) return strutf8();
  // Count 0 or UINT32_MAX copies from pos up to the first NUL, which comes before the stored
  // length when the string holds NUL bytes.
  if (count == UINT32_MAX || count == 0) {
    // The rest of the string, up to its NUL.
    if (pos > n) return strutf8();
    return strutf8(block_.buffer + pos, 0);
  }
  if (static_cast<uint64_t>(pos) + count > n) return strutf8();
  strutf8 result;
  result.SetData(block_.buffer + pos, count);
  return result;
}

strutf8& strutf8::MakeLower() {
  char* p = block_.buffer;
  if (p == nullptr) return *this;
  while (*p != 0) {
    auto byte = static_cast<unsigned char>(*p);
    if (byte < 0x80) {
      if (byte >= 'A' && byte <= 'Z') *p = static_cast<char>(byte + 0x20);
      ++p;
      continue;
    }
    // A lead byte: skip its trail bytes, but never past the terminator.
    int trail = (byte & 0x20) ? 2 : 1;
    ++p;
    while (trail-- > 0 && *p != 0) ++p;
  }
  return *this;
}

strutf8& strutf8::Trim(bool right, bool left) {
  if (block_.buffer == nullptr || block_.length == 0) return *this;
  char* text = block_.buffer;
  uint32_t end = block_.length;
  uint32_t begin = 0;
  if (right) {
    while (end > 0 && IsTrimmed(text[end - 1])) --end;
  }
  if (left) {
    while (begin < end && IsTrimmed(text[begin])) ++begin;
  }
  if (begin == end) {
    block_.Free();
    return *this;
  }
  if (begin > 0) std::memmove(text, text + begin, end - begin);
  block_.length = end - begin;
  block_.Terminate();
  return *this;
}

strutf8& strutf8::Format(const char* format, ...) {
  if (format == nullptr) {
    block_.Free();
    return *this;
  }
  uint32_t size = block_.length > kFormatStart ? block_.length : kFormatStart;
  do {
    // SetLength(size) gives a block of at least size + 1 bytes, which is the room vsnprintf is
    // told it has.
    SetLength(size);
    va_list args;
    va_start(args, format);
    // vsnprintf writes at most size bytes plus the NUL; a result that does
    // not fit below the limit is retried in a buffer twice as large.
    int r = std::vsnprintf(block_.buffer, static_cast<size_t>(size) + 1, format, args);
    va_end(args);
    if (r == 0) {
      block_.Free();
      return *this;
    }
    // r must stay below size. An r equal to size, or a negative r, doubles the size and retries.
    // Example: 1500 bytes of output fail at 1024 and fit at 2048, and SetLength(1500) then gives
    // back part of the capacity.
    if (r > 0 && static_cast<uint32_t>(r) < size) {
      SetLength(static_cast<uint32_t>(r));
      return *this;
    }
    size *= 2;
  } while (size <= kFormatLimit);
  block_.Free();
  return *this;
}

strutf8 operator+(const strutf8& left, const strutf8& right) {
  strutf8 result(left);
  // AppendData takes right's length literally, so NUL bytes inside right are kept. The char*
  // overload stops at the first NUL.
  result.AppendData(right.data(), right.length());
  return result;
}

strutf8 operator+(const strutf8& left, const char* right) {
  strutf8 result(left);
  result += right;
  return result;
}

}  // namespace vexo
