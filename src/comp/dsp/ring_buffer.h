// RingBuffer: a ring of `element_count` elements of `element_size` bytes
// with read and write positions and a wrap flag (set while the writer has
// wrapped past the end and the reader has not yet followed). The echo delay
// estimation keeps the far end that was fed but not yet consumed in one.
//
// Thread rule: used by one thread at a time, its owner's; not checked here
// (the owner checks its own calls).
#ifndef VEXO_COMP_DSP_RING_BUFFER_H_
#define VEXO_COMP_DSP_RING_BUFFER_H_

#include <cstddef>
#include <memory>

namespace AVE {

class RingBuffer {
 public:
  // 0 with a new ring in *out, -1 for a null out pointer, a zero size or no
  // memory.
  static int Create(std::unique_ptr<RingBuffer>* out, size_t element_count, size_t element_size);

  // Empty, data zero-filled.
  void Init();
  size_t AvailableRead() const;
  size_t AvailableWrite() const { return count_ - AvailableRead(); }
  // Writes min(count, free space) elements; returns how many.
  size_t Write(const void* data, size_t count);
  // Reads min(count, available) elements: *out points into the ring when
  // they lie in one piece, else at `scratch`, where both pieces are copied.
  // Returns how many.
  size_t Read(const void** out, void* scratch, size_t count);
  // Moves the read position `count` elements forward (or backward when
  // negative), limited to what can be read, respectively to the free space.
  // Returns the elements moved, signed.
  long MoveReadPtr(long count);

 private:
  RingBuffer(size_t count, size_t size) : count_(count), size_(size) {}

  const size_t count_;
  const size_t size_;
  size_t read_ = 0;
  size_t write_ = 0;
  bool wrapped_ = false;
  std::unique_ptr<unsigned char[]> data_;
};

}  // namespace AVE

#endif  // VEXO_COMP_DSP_RING_BUFFER_H_
