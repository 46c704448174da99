/*
 * Holds references in a power-of-two slot array indexed through the mask, with head_ as the oldest
 * slot and count_ as the number held. Push fills the slot after the newest, and releases run from
 * the head.
 */
#include "comp/core/ref_buffer_ring.h"

namespace AVE {
namespace {

int SlotsFor(int capacity) {
  int slots = 1;
  while (slots < capacity && slots < (1 << 30)) slots <<= 1;
  return slots;
}

}  // namespace

CRefBufferRing::CRefBufferRing(int capacity)
    : capacity_(capacity > 0 ? capacity : 0),
      slots_(new CRefPtr<CRefDataBuffer>[SlotsFor(capacity_)]),
      mask_(SlotsFor(capacity_) - 1) {}

CRefBufferRing::~CRefBufferRing() {
  Clear();
  delete[] slots_;
}

int CRefBufferRing::Push(CRefDataBuffer* buffer) {
  if (capacity_ - count_ < 1) return 0;
  slots_[(head_ + count_) & mask_].Reset(buffer);
  ++count_;
  return 1;
}

void CRefBufferRing::ReleaseOldest() {
  if (count_ == 0) return;
  slots_[head_].Reset();
  head_ = (head_ + 1) & mask_;
  --count_;
}

void CRefBufferRing::Clear() {
  while (count_ > 0) {
    slots_[head_].Reset();
    head_ = (head_ + 1) & mask_;
    --count_;
  }
  count_ = 0;
  head_ = 0;
}

}  // namespace AVE
