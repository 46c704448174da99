// CRecvBuffer: the linear receive buffer of the engine's client connections.
// Received bytes are written at WritePtr (up to FreeSpace bytes) and
// committed; the consumer reads Length bytes at ReadPtr and consumes what it
// took. The allocation is twice the capacity: once the read offset has
// passed the capacity (the middle), the remaining bytes move to the front,
// so the buffer never needs to wrap. Grow doubles the capacity.
// No lock: the owning connection uses it on its own thread.
#ifndef VEXO_COMP_CORE_RECV_BUFFER_H_
#define VEXO_COMP_CORE_RECV_BUFFER_H_

#include <cstdint>

namespace AVE {

class CRecvBuffer {
 public:
  CRecvBuffer() = default;
  ~CRecvBuffer() { Free(); }
  CRecvBuffer(const CRecvBuffer&) = delete;
  CRecvBuffer& operator=(const CRecvBuffer&) = delete;

  // Drops what was held and allocates twice `capacity` bytes, empty. 0; -1
  // when the memory cannot be had (the buffer is then freed).
  int Init(int capacity);

  uint8_t* ReadPtr() const { return data_ != nullptr ? data_ + read_offset_ : nullptr; }
  uint8_t* WritePtr() const { return data_ != nullptr ? data_ + write_offset_ : nullptr; }

  // n bytes were written at WritePtr (0 <= n <= FreeSpace; other values are
  // ignored and return -1). 0.
  int Commit(int n);
  // n bytes were taken from ReadPtr (0 <= n <= Length; other values are
  // ignored and return -1). 0.
  int Consume(int n);

  // Doubles the capacity (the allocation becomes four times the old
  // capacity), keeping the held bytes at the front. 0; -1 when the memory
  // cannot be had (nothing changes).
  int Grow();

  // Frees the memory and zeroes every size.
  void Free();

  int Capacity() const { return capacity_; }
  int Length() const { return length_; }
  int FreeSpace() const { return free_space_; }
  int ReadOffset() const { return read_offset_; }
  int WriteOffset() const { return write_offset_; }
  int AllocSize() const { return alloc_size_; }

 private:
  uint8_t* data_ = nullptr;
  int capacity_ = 0;
  int read_offset_ = 0;
  int length_ = 0;
  int write_offset_ = 0;
  int free_space_ = 0;
  int alloc_size_ = 0;
};

}  // namespace AVE

#endif  // VEXO_COMP_CORE_RECV_BUFFER_H_
