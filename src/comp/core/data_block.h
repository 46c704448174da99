// Data blocks: reference-counted heap memory that data buffers (data_buffer.h)
// take their planes from. A block keeps its memory across reuse and only
// grows, so a steady stream of frames of similar size allocates nothing once
// the blocks have grown.
// - IRefDataBlock: the interface of a block (memory pointer and capacity,
//   Reserve).
// - CDataBlockPool_<N>::CDataBlock: a block of heap memory.
// - CDataBlockPool_<N>: owns an allocator of pooled blocks
//   (CGenericRefObjAllocator); blocks in use keep that allocator alive after
//   the pool is gone.
// Threads: a block is used by one thread at a time (the one that holds the
// buffer it backs); references may be released on any thread.
#ifndef VEXO_COMP_CORE_DATA_BLOCK_H_
#define VEXO_COMP_CORE_DATA_BLOCK_H_

#include <cstdint>
#include <new>

#include "comp/core/ref_allocator.h"
#include "comp/core/ref_obj.h"

namespace AVE {

class IRefDataBlock : public CRefObj {
 public:
  // Makes the block hold at least `size` bytes: keeps the memory when it
  // already does; otherwise frees it and, for a positive size, allocates
  // exactly `size` bytes (contents undefined, old bytes not kept). 0 on
  // success; -1 when the memory cannot be had (the block is then empty).
  virtual int Reserve(int size) = 0;

  uint8_t* Data() const { return data_; }
  int Capacity() const { return capacity_; }

 protected:
  uint8_t* data_ = nullptr;
  int capacity_ = 0;
};

template <int N>
class CDataBlockPool_ {
 public:
  class CDataBlock : public IRefDataBlock {
   public:
    int Reserve(int size) override {
      if (data_ != nullptr && capacity_ >= size) return 0;
      delete[] data_;
      data_ = nullptr;
      capacity_ = 0;
      if (size <= 0) return 0;
      data_ = new (std::nothrow) uint8_t[size];
      if (data_ == nullptr) return -1;
      capacity_ = size;
      return 0;
    }

   protected:
    ~CDataBlock() override { delete[] data_; }
  };

  using Allocator = CGenericRefObjAllocator<CDataBlock, 0>;

  // The two settings are stored, not interpreted.
  explicit CDataBlockPool_(int64_t setting_a = 0, int64_t setting_b = 0)
      : setting_a_(setting_a), setting_b_(setting_b), allocator_(new Allocator()) {}
  CDataBlockPool_(const CDataBlockPool_&) = delete;
  CDataBlockPool_& operator=(const CDataBlockPool_&) = delete;

  Allocator* GetAllocator() const { return allocator_.Get(); }
  int64_t SettingA() const { return setting_a_; }
  int64_t SettingB() const { return setting_b_; }

 private:
  int64_t setting_a_;
  int64_t setting_b_;
  CRefPtr<Allocator> allocator_;
};

using CDataBlock = CDataBlockPool_<0>::CDataBlock;
using CDataBlockAllocator = CDataBlockPool_<0>::Allocator;

}  // namespace AVE

#endif  // VEXO_COMP_CORE_DATA_BLOCK_H_
