/*
 * Keeps received bytes in one flat block of twice the capacity, with read and write offsets, the
 * held length and the free room after the write offset. Commit and Consume move those offsets,
 * Consume also resets or compacts, and Grow reallocates, so the held bytes always sit together at
 * ReadPtr.
 */
#include "comp/core/recv_buffer.h"

#include <climits>
#include <cstring>
#include <new>

namespace AVE {

int CRecvBuffer::Init(int capacity) {
  Free();
  // Rejects sizes whose doubled allocation would overflow int. Free has already run, so a refused
  // Init leaves no memory.
  if (capacity <= 0 || capacity > INT_MAX / 2) return -1;
  data_ = new (std::nothrow) uint8_t[2 * capacity];
  if (data_ == nullptr) return -1;
  capacity_ = capacity;
  alloc_size_ = free_space_ = 2 * capacity;
  return 0;
}

int CRecvBuffer::Commit(int n) {
  if (n < 0 || n > free_space_) return -1;
  write_offset_ += n;
  free_space_ -= n;
  length_ += n;
  return 0;
}

int CRecvBuffer::Consume(int n) {
  if (n < 0 || n > length_) return -1;
  read_offset_ += n;
  length_ -= n;
  if (length_ <= 0) {
    // Once empty, every offset returns to the start and the whole allocation is free again.
    read_offset_ = length_ = write_offset_ = 0;
    free_space_ = alloc_size_;
  } else if (read_offset_ > capacity_) {
    // Past the middle: the held bytes fit before the read offset.
    std::memcpy(data_, data_ + read_offset_, length_);
    // For example, with capacity 4 (allocation 8), Commit 6 then Consume 5 leaves read offset 5 >
    // 4 and one byte, which is copied to 0. The write offset becomes 1 and the free space 7.
    read_offset_ = 0;
    write_offset_ = length_;
    free_space_ = alloc_size_ - length_;
  }
  return 0;
}

int CRecvBuffer::Grow() {
  if (data_ == nullptr || capacity_ > INT_MAX / 4) return -1;
  auto* grown = new (std::nothrow) uint8_t[4 * capacity_];
  if (grown == nullptr) return -1;
  if (length_ > 0) std::memcpy(grown, data_ + read_offset_, length_);
  delete[] data_;
  data_ = grown;
  // The new allocation of four times the old capacity is twice the new capacity.
  capacity_ *= 2;
  alloc_size_ = 2 * capacity_;
  read_offset_ = 0;
  write_offset_ = length_;
  free_space_ = alloc_size_ - length_;
  return 0;
}

void CRecvBuffer::Free() {
  delete[] data_;
  data_ = nullptr;
  capacity_ = read_offset_ = length_ = write_offset_ = free_space_ = alloc_size_ = 0;
}

}  // namespace AVE
