/*
 * Gives a buffer's planes their memory and moves content between buffers. Allocate, Resize,
 * AllocatePlane and ResizePlane size the planes from blocks of the buffer's block allocator.
 * CopyFrom builds each plane with CopyPlane, which resizes the buffer's own block or else takes a
 * fresh one, and ShareFrom instead takes references to the source's blocks; both then carry the
 * description with CopyProperties. ShareOrCopyFrom tries sharing first and falls back to copying.
 * CDataFrame keeps plane 0 in its own heap storage rather than in blocks.
 */
#include "comp/core/data_buffer.h"

#include <algorithm>
#include <new>

#include "comp/core/engine_log.h"

namespace AVE {
namespace {

bool ValidPlane(int i) { return i >= 0 && i < CDataBufferImpl::kPlanes; }

}  // namespace

int CDataBufferImpl::Allocate(int size) {
  // Reset comes first, so every failure below leaves the buffer with no planes; Reset keeps
  // offsets, which is why offset[0] is set again on success.
  Reset();
  if (!blockAllocator) {
    LogPrint("[ERROR] data-buffer: cannot allocate blocks without allocator\n");
    return -1;
  }
  CRefPtr<CDataBlock> fresh;
  if (blockAllocator->Allocate(&fresh) != 0) {
    LogPrint("[ERROR] data-buffer: cannot allocate blocks\n");
    return -1;
  }
  if (fresh->Reserve(size) != 0) {
    LogPrint("[ERROR] data-buffer: cannot allocate block memory\n");
    return -1;
  }
  // The block is bound to plane 0 only after Reserve succeeds, so on failure plane 0 keeps no
  // block.
  block[0].Reset(fresh.Get());
  offset[0] = 0;
  data[0] = fresh->Data();
  length[0] = 0;
  blockBacked = 1;
  shared = 0;
  return 0;
}

int CDataBufferImpl::Resize(int size) {
  if (!block[0]) return -1;
  if (block[0]->Reserve(size) != 0) {
    Reset();
    return -1;
  }
  offset[0] = 0;
  data[0] = block[0]->Data();
  length[0] = 0;
  blockBacked = 1;
  shared = 0;
  return 0;
}

void CDataBufferImpl::Reset() {
  for (int i = 0; i < kPlanes; ++i) {
    block[i].Reset();
    data[i] = nullptr;
    length[i] = 0;
  }
  memWord = 0;
  shared = 0;
}

// The plane is cleared before any check, so a failure leaves it empty. Unlike Allocate, the block
// is bound before Reserve, so a failed Reserve leaves an empty block bound with a null data
// pointer.
int CDataBufferImpl::AllocatePlane(int i, int size) {
  if (!ValidPlane(i)) return -1;
  length[i] = 0;
  block[i].Reset();
  offset[i] = 0;
  data[i] = nullptr;
  if (!blockAllocator) {
    LogPrint("[ERROR] data-buffer: cannot allocate block without allocator\n");
    return -1;
  }
  CRefPtr<CDataBlock> fresh;
  if (blockAllocator->Allocate(&fresh) != 0) {
    LogPrint("[ERROR] data-buffer: cannot allocate block\n");
    return -1;
  }
  block[i].Reset(fresh.Get());
  if (fresh->Reserve(size) != 0) {
    LogPrint("[ERROR] data-buffer: cannot allocate block memory\n");
    return -1;
  }
  data[i] = fresh->Data();
  return 0;
}

int CDataBufferImpl::ResizePlane(int i, int size) {
  if (!ValidPlane(i) || !block[i]) return -1;
  const int result = block[i]->Reserve(size);
  length[i] = 0;
  offset[i] = 0;
  if (result != 0) {
    block[i].Reset();
    data[i] = nullptr;
    return result;
  }
  data[i] = block[i]->Data();
  return 0;
}

int CDataBufferImpl::CopyPlane(int i, const CDataBufferImpl& source) {
  if (!ValidPlane(i)) return -1;
  const int capacity = source.block[i] ? source.block[i]->Capacity() : 0;
  // Example: a source block of 4096 bytes holding 1000 gives n = 4096; this plane is sized to 4096
  // and 1000 bytes are copied. With n <= 0 this plane is left as it was.
  const int n = std::max(source.length[i], capacity);
  if (n <= 0) return 0;
  // ResizePlane fails when this plane has no block (for example after CopyFrom's Reset), and
  // AllocatePlane then takes a fresh one.
  if (ResizePlane(i, n) != 0 && AllocatePlane(i, n) != 0) {
    LogPrint("[ERROR] data-buffer: cannot allocate block memory\n");
    return -1;
  }
  // A null source pointer copies nothing and sets length 0; a negative length is clamped to 0.
  const int bytes = source.data[i] != nullptr ? std::max(source.length[i], 0) : 0;
  if (bytes > 0) std::memcpy(data[i], source.data[i], bytes);
  length[i] = bytes;
  return 0;
}

void CDataBufferImpl::CopyProperties(CDataBufferImpl* target) const {
  if (target == nullptr || target == this) return;
  target->dts = dts;
  target->pts = pts;
  target->flags = flags;
  target->aux = aux;
  target->seq = seq;
  target->seq2 = seq2;
  target->attrByte = attrByte;
  target->attrWord = attrWord;
  target->active = active;
  target->attrB = attrB;
  target->attrA = attrA;
  target->attrC = attrC;
  if ((flags & kBufferFlagFormat) != 0) {
    target->mediaFormat = mediaFormat;
    target->configLength = configLength;
  }
  if ((flags & kBufferFlagSideEntries) != 0 && sideEntries != nullptr &&
      target->sideEntries != nullptr) {
    // Example: sideCount 9 copies six entries and stores 6; sideCount 0 zeroes the target's first
    // six entries.
    const int count = std::clamp(sideCount, 0, kMaxSideEntries);
    if (count != 0) {
      std::memcpy(target->sideEntries, sideEntries, count * sizeof(SideEntry));
    } else {
      std::memset(target->sideEntries, 0, kMaxSideEntries * sizeof(SideEntry));
    }
    target->sideCount = count;
  }
}

int CDataBufferImpl::CopyFrom(const CDataBufferImpl* source) {
  if (source == nullptr) return -1;
  if (source == this) return 0;
  // A buffer whose planes are not from blocks, or whose blocks another buffer references, must not
  // write into them, so it drops them and CopyPlane takes fresh blocks.
  if (blockBacked == 0 || shared != 0) {
    Reset();
    blockBacked = 1;
    shared = 0;
  }
  int result = 0;
  // OR of the plane results: any -1 makes the result -1, while the remaining planes are still
  // copied.
  for (int i = 0; i < kPlanes; ++i) result |= CopyPlane(i, *source);
  memWord = 0;
  source->CopyProperties(this);
  return result;
}

int CDataBufferImpl::ShareFrom(CDataBufferImpl* source) {
  if (source == nullptr) return -1;
  if (source->blockBacked == 0) return 1;
  if (source == this) return 0;
  for (int i = 0; i < kPlanes; ++i) {
    // Each assignment releases this buffer's old block and takes a reference to the source's.
    block[i] = source->block[i];
    offset[i] = source->offset[i];
    data[i] = source->data[i];
    length[i] = source->length[i];
  }
  memWord = 0;
  source->CopyProperties(this);
  blockBacked = 1;
  shared = 0;
  // Marking the source makes its next CopyFrom take fresh blocks instead of writing into the
  // shared ones.
  source->shared = 1;
  return 0;
}

int CDataBufferImpl::ShareOrCopyFrom(CDataBufferImpl* source) {
  if (source == nullptr) {
    flags = 0;
    Reset();
    return 1;
  }
  if (ShareFrom(source) == 0) return 0;
  return CopyFrom(source);
}

// The creation hook binds every buffer the allocator makes to this pool's block allocator; the
// second functor is left empty.
CRefDataBufferPool::CRefDataBufferPool()
    : buffers_(new CRefDataBufferAllocator(
          CRefDataBufferAllocator::Functor{this, &CRefDataBufferPool::BindBlockAllocator},
          CRefDataBufferAllocator::Functor{})) {}

CRefDataBufferPool::~CRefDataBufferPool() { buffers_.Reset(); }

void CRefDataBufferPool::BindBlockAllocator(void* pool, CRefDataBuffer* buffer) {
  buffer->blockAllocator.Reset(static_cast<CRefDataBufferPool*>(pool)->GetAllocator());
}

CPooledDataBuffer::CPooledDataBuffer() {
  blockAllocator.Reset(pool_.GetAllocator());
  blockBacked = 1;
}

CPooledDataBuffer::~CPooledDataBuffer() {
  Reset();
  blockAllocator.Reset();
}

CDataFrame::~CDataFrame() { FreeStorage(); }

void CDataFrame::FreeStorage() {
  delete[] storage_;
  storage_ = nullptr;
  data[0] = nullptr;
  size = 0;
  capacity = 0;
  length[0] = 0;
}

// Example: capacity 100, Reserve(50) keeps the storage and length and sets size 50; Reserve(200)
// frees it, allocates 200 bytes and sets length 0; Reserve(0) frees it, leaving data null.
int CDataFrame::Reserve(int n) {
  if (n < 0) return 0;
  const bool grow = n > capacity;
  if (grow || n == 0) FreeStorage();
  if (grow) {
    storage_ = new (std::nothrow) uint8_t[n];
    if (storage_ == nullptr) return -1;
    capacity = n;
    length[0] = 0;
  }
  data[0] = storage_;
  size = n;
  return 0;
}

int CDataFrame::Assign(const uint8_t* bytes, int n) {
  if (Reserve(n) != 0) return -1;
  if (n > 0 && bytes != nullptr) std::memcpy(storage_, bytes, n);
  length[0] = n > 0 && bytes != nullptr ? n : 0;
  return 0;
}

// Example: length 10, capacity 10, appending 5 allocates 15 bytes, copies the 10 held, then sets
// length 15 and raises size to 15.
int CDataFrame::AppendData(const uint8_t* bytes, int n) {
  if (n <= 0 || bytes == nullptr) return 0;
  const int held = length[0];
  const int needed = held + n;
  if (capacity < needed) {
    uint8_t* grown = new (std::nothrow) uint8_t[needed];
    if (grown == nullptr) return -1;
    if (held > 0) std::memcpy(grown, storage_, held);
    delete[] storage_;
    storage_ = grown;
    capacity = needed;
  }
  data[0] = storage_;
  std::memcpy(storage_ + held, bytes, n);
  length[0] = needed;
  if (size < needed) size = needed;
  return 0;
}

void CDataFrame::Consume(int n) {
  if (n <= 0) return;
  if (n >= length[0]) {
    length[0] = 0;
    return;
  }
  // memmove, because source and destination overlap; example: length 10, Consume(4) moves bytes
  // 4-9 to the front, leaving length 6.
  std::memmove(data[0], data[0] + n, static_cast<size_t>(length[0] - n));
  length[0] -= n;
}

int CDataFrame::CopyFromBuffer(const CDataBufferImpl& source) {
  // Properties are copied before the storage is sized, so they stay even when Reserve fails; only
  // plane 0's bytes are taken.
  source.CopyProperties(this);
  const int n = std::max(source.length[0], 0);
  if (Reserve(n) != 0) return -1;
  if (n > 0 && source.data[0] != nullptr) std::memcpy(storage_, source.data[0], n);
  length[0] = source.data[0] != nullptr ? n : 0;
  return 0;
}

}  // namespace AVE
