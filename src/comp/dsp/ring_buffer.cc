/*
 * Holds a fixed number of equal-sized elements in one array: Write appends, Read consumes, and
 * MoveReadPtr skips or steps back. Fill is tracked by the two indices and the wrap flag. Equal
 * indices mean full when the flag is set and empty when it is clear. Create is the only way to
 * obtain a ring because the constructor is private, and it allocates the storage that the other
 * methods index.
 */
#include "comp/dsp/ring_buffer.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace AVE {

int RingBuffer::Create(std::unique_ptr<RingBuffer>* out, size_t element_count,
                       size_t element_size) {
  if (out == nullptr || element_count == 0 || element_size == 0) return -1;
  // On any failure *out is left untouched.
  std::unique_ptr<RingBuffer> ring(new (std::nothrow) RingBuffer(element_count, element_size));
  if (ring == nullptr) return -1;
  ring->data_.reset(new (std::nothrow) unsigned char[element_count * element_size]);
  if (ring->data_ == nullptr) return -1;
  ring->Init();
  *out = std::move(ring);
  return 0;
}

void RingBuffer::Init() {
  read_ = 0;
  write_ = 0;
  wrapped_ = false;
  std::memset(data_.get(), 0, count_ * size_);
}

size_t RingBuffer::AvailableRead() const {
  // Example: with 8 elements, read at 6 and write at 2 after a wrap, 8 - 6 + 2 = 4 can be read.
  return wrapped_ ? count_ - read_ + write_ : write_ - read_;
}

size_t RingBuffer::Write(const void* data, size_t count) {
  const size_t n = std::min(count, AvailableWrite());
  // Example: with 8 elements, write at 6 and n = 4, two elements go at the end and two at the
  // start, leaving write at 2.
  const size_t first = std::min(n, count_ - write_);
  const auto* in = static_cast<const unsigned char*>(data);
  std::memcpy(data_.get() + write_ * size_, in, first * size_);
  write_ += first;
  if (first < n) {
    std::memcpy(data_.get(), in + first * size_, (n - first) * size_);
    write_ = n - first;
    wrapped_ = true;
  } else if (write_ == count_) {
    write_ = 0;
    wrapped_ = true;
  }
  return n;
}

size_t RingBuffer::Read(const void** out, void* scratch, size_t count) {
  const size_t n = std::min(count, AvailableRead());
  const size_t first = std::min(n, count_ - read_);
  // One contiguous piece is returned in place without copying. Otherwise scratch must hold count x
  // element size bytes.
  if (first == n) {
    *out = data_.get() + read_ * size_;
  } else {
    auto* s = static_cast<unsigned char*>(scratch);
    std::memcpy(s, data_.get() + read_ * size_, first * size_);
    std::memcpy(s + first * size_, data_.get(), (n - first) * size_);
    *out = scratch;
  }
  MoveReadPtr(static_cast<long>(n));
  return n;
}

long RingBuffer::MoveReadPtr(long count) {
  const long readable = static_cast<long>(AvailableRead());
  const long free_space = static_cast<long>(AvailableWrite());
  // Moving back is limited to the free space, which still holds older data; moving forward is
  // limited to what can be read.
  const long n = std::clamp(count, -free_space, readable);
  long pos = static_cast<long>(read_) + n;
  const long size = static_cast<long>(count_);
  // Passing the end means the reader has followed the writer's wrap; going below zero means it is
  // behind it again.
  if (pos >= size) {
    pos -= size;
    wrapped_ = false;
  } else if (pos < 0) {
    pos += size;
    wrapped_ = true;
  }
  read_ = static_cast<size_t>(pos);
  return n;
}

}  // namespace AVE
