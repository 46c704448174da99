#ifndef VEXO_BASE_STRINGS_TEXT_BLOCK_H_
#define VEXO_BASE_STRINGS_TEXT_BLOCK_H_

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

namespace vexo {
namespace detail {

// The storage shared by vexo::strutf8, vexo::strutf16 and vexo::stream: a
// capacity, a length and a malloc'ed block of capacity + 1 units.
//
// Invariants: with a block, length < capacity and block[length] == 0. Without
// one, capacity and length are 0. Capacities are power-of-two buckets: for a
// needed size n (length + 1) the bucket is the smallest power of two above n.
//
// Growth only happens when the new length reaches the capacity; assignments
// give memory back when the needed size falls below half the capacity. When
// the heap refuses a block, std::bad_alloc is thrown and the content is kept.
//
// Not thread-safe: one container is used by one thread at a time.
template <typename Unit>
struct TextBlock {
  uint32_t capacity = 0;
  uint32_t length = 0;
  Unit* buffer = nullptr;

  // Smallest power of two greater than n (n >= 1).
  static uint32_t Bucket(uint64_t n) {
    uint64_t bucket = 1;
    while (bucket <= n) bucket <<= 1;
    if (bucket > UINT32_MAX) throw std::bad_alloc();
    return static_cast<uint32_t>(bucket);
  }

  // Length of a NUL-terminated text of units.
  static uint32_t TextLength(const Unit* text) {
    uint32_t n = 0;
    while (text[n] != 0) ++n;
    return n;
  }

  // Whether p points into this block (terminator included).
  bool Contains(const void* p) const {
    if (buffer == nullptr) return false;
    auto at = reinterpret_cast<uintptr_t>(p);
    auto begin = reinterpret_cast<uintptr_t>(buffer);
    return at >= begin && at <= begin + capacity * sizeof(Unit);
  }

  void Free() {
    std::free(buffer);
    buffer = nullptr;
    capacity = 0;
    length = 0;
  }

  void Resize(uint32_t new_capacity) {
    void* block = std::realloc(buffer, (static_cast<size_t>(new_capacity) + 1) * sizeof(Unit));
    if (block == nullptr) throw std::bad_alloc();
    buffer = static_cast<Unit*>(block);
    capacity = new_capacity;
  }

  // Grow rule: the capacity becomes bucket(new_length + 1) when the new
  // length is at or above it. Content is kept; the length is not changed. A
  // new block (the container had none) starts as the empty text.
  void Reserve(uint32_t new_length) {
    if (new_length < capacity) return;
    Resize(Bucket(static_cast<uint64_t>(new_length) + 1));
    Terminate();
  }

  // Shrink rule: when the needed size is below half the capacity, the
  // capacity drops to bucket(needed size). Content beyond it is lost.
  void Shrink(uint32_t new_length) {
    uint64_t needed = static_cast<uint64_t>(new_length) + 1;
    if (needed < capacity / 2) {
      uint32_t bucket = Bucket(needed);
      if (bucket < capacity) Resize(bucket);
    }
  }

  // The sizing step of every assignment: shrink first, else grow.
  void Fit(uint32_t new_length) {
    if (static_cast<uint64_t>(new_length) + 1 < capacity / 2) {
      Shrink(new_length);
    } else {
      Reserve(new_length);
    }
  }

  void Terminate() { buffer[length] = 0; }

  // Replaces the content with count units (count > 0); the units may lie in
  // this block.
  void Set(const Unit* units, uint32_t count) {
    // A source inside the block is moved to its front first, so that a
    // resize keeps it.
    bool inside = Contains(units);
    if (inside) std::memmove(buffer, units, count * sizeof(Unit));
    Fit(count);
    if (!inside) std::memcpy(buffer, units, count * sizeof(Unit));
    length = count;
    Terminate();
  }

  // Appends count units (count > 0); the units may lie in this block.
  void Append(const Unit* units, uint32_t count) {
    uint64_t total = static_cast<uint64_t>(length) + count;
    if (total >= UINT32_MAX) throw std::bad_alloc();
    if (Contains(units)) {
      // Integer arithmetic: the offset survives the reallocation, while
      // pointer arithmetic on the old block would not be allowed after it.
      size_t offset =
          (reinterpret_cast<uintptr_t>(units) - reinterpret_cast<uintptr_t>(buffer)) / sizeof(Unit);
      Reserve(static_cast<uint32_t>(total));
      units = buffer + offset;
    } else {
      Reserve(static_cast<uint32_t>(total));
    }
    std::memmove(buffer + length, units, count * sizeof(Unit));
    length = static_cast<uint32_t>(total);
    Terminate();
  }

  // Sets the length (new_length > 0) under the assignment rule; units
  // between the old and the new length are left as the block holds them.
  void SetLength(uint32_t new_length) {
    Fit(new_length);
    length = new_length;
    Terminate();
  }

  void CopyFrom(const TextBlock& other) {
    if (other.buffer == nullptr || other.length == 0) {
      // A block of length 0 may still hold a text up to its NUL.
      if (other.buffer != nullptr && other.buffer[0] != 0) {
        Set(other.buffer, TextLength(other.buffer));
      } else {
        Free();
      }
      return;
    }
    Set(other.buffer, other.length);
  }
};

}  // namespace detail
}  // namespace vexo

#endif  // VEXO_BASE_STRINGS_TEXT_BLOCK_H_
