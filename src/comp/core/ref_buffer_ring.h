// CRefBufferRing: a fixed-capacity ring of data buffer references (the
// recorder holds back early audio in one; retransmission keeps sent packets
// in one). The slot array is the smallest power of two not below the
// capacity. No lock: its owner serialises access.
#ifndef VEXO_COMP_CORE_REF_BUFFER_RING_H_
#define VEXO_COMP_CORE_REF_BUFFER_RING_H_

#include "comp/core/data_buffer.h"
#include "comp/core/ref_obj.h"

namespace AVE {

class CRefBufferRing {
 public:
  explicit CRefBufferRing(int capacity);
  // Releases every held reference.
  ~CRefBufferRing();
  CRefBufferRing(const CRefBufferRing&) = delete;
  CRefBufferRing& operator=(const CRefBufferRing&) = delete;

  // Stores a reference to `buffer` after the newest one: 1 when stored, 0
  // when the ring holds `capacity` buffers already.
  int Push(CRefDataBuffer* buffer);
  // Releases the oldest held reference (nothing when empty).
  void ReleaseOldest();
  // Releases every held reference; the ring is empty.
  void Clear();

  // The i-th held buffer, oldest first (0 <= i < Count()).
  CRefDataBuffer* At(int i) const { return slots_[(head_ + i) & mask_].Get(); }
  int Count() const { return count_; }
  int Capacity() const { return capacity_; }
  int SlotCount() const { return mask_ + 1; }

 private:
  int capacity_;
  CRefPtr<CRefDataBuffer>* slots_;
  int mask_;
  int count_ = 0;
  int head_ = 0;
};

}  // namespace AVE

#endif  // VEXO_COMP_CORE_REF_BUFFER_RING_H_
