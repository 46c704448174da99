// Media data buffers: how audio, video and packet data travel between the
// engine's modules, threads and connections.
// - CDataBufferImpl: the header every buffer shares. Properties (times,
//   flags, sequence numbers, the media format, side entries) describe the
//   content; four planes (data pointer, length, offset, backing block) hold
//   its bytes. Plane 0 is the payload; planes 1-3 are side areas.
// - CRefDataBuffer: the reference-counted form; its planes come from the
//   blocks of its block allocator. CRefDataBufferPool hands them out pooled.
// - CPooledDataBuffer: a plain buffer that carries its own block pool.
// - CDataFrame: a plain buffer whose plane 0 is its own growable heap
//   storage; frame queues recycle frames through a CObjPool.
// - CPooledHeader: a header on a free list, for code that keeps headers in
//   its own pool.
//
// Errors are logged through LogPrint and returned as -1; nothing throws.
// Threads: a buffer or frame has no lock; it is used by one thread at a time
// and handed between threads by reference (CTaskQueue::PostDataTask) or
// through a locked queue. Blocks shared by ShareFrom are read-only for both
// sides until one of them takes new blocks.
#ifndef VEXO_COMP_CORE_DATA_BUFFER_H_
#define VEXO_COMP_CORE_DATA_BUFFER_H_

#include <cstdint>
#include <cstring>

#include "comp/core/data_block.h"
#include "comp/core/obj_pool.h"
#include "comp/core/ref_allocator.h"
#include "comp/core/ref_obj.h"

namespace AVE {

// Flag bits the buffer code acts on; every other bit belongs to the producers
// and is carried unchanged by every copy.
enum DataBufferFlags : uint32_t {
  kBufferFlagFormat = 0x100,           // mediaFormat and configLength are valid
  kBufferFlagSideEntries = 0x1000000,  // sideEntries and sideCount are valid
};

// The media format as a buffer carries it (80 bytes): codec code (as in
// MediaFormat), then for audio the sample rate, channel count, samples per
// channel in one frame and up to 64 codec configuration bytes; for video the
// sixth and seventh 32-bit words are the width and height.
struct BufferMediaFormat {
  uint32_t codec;
  uint32_t sampleRate;
  uint32_t channels;
  uint32_t frameSamples;
  uint8_t config[64];

  uint32_t VideoWidth() const { return Word(5); }
  uint32_t VideoHeight() const { return Word(6); }
  void SetVideoSize(uint32_t width, uint32_t height) {
    std::memcpy(config + 4, &width, 4);
    std::memcpy(config + 8, &height, 4);
  }

 private:
  uint32_t Word(int i) const {
    uint32_t w;
    std::memcpy(&w, config + (i - 4) * 4, 4);
    return w;
  }
};
static_assert(sizeof(BufferMediaFormat) == 80);

// One side entry: five 32-bit words whose meaning its producer sets.
struct SideEntry {
  uint32_t words[5];
};
static_assert(sizeof(SideEntry) == 20);

class CDataBufferImpl {
 public:
  static constexpr int kPlanes = 4;
  // Entries of a side-entry table that a copy fills or clears.
  static constexpr int kMaxSideEntries = 6;

  // A new header: every field 0 except active = 1; all planes empty.
  CDataBufferImpl() = default;
  // Releases the four block references (and the block allocator reference).
  ~CDataBufferImpl() = default;
  CDataBufferImpl(const CDataBufferImpl&) = delete;
  CDataBufferImpl& operator=(const CDataBufferImpl&) = delete;

  // Gives plane 0 a fresh block of at least `size` bytes from the block
  // allocator (after Reset): data at its start, length and offset 0,
  // blockBacked set, shared cleared. -1 with "[ERROR] data-buffer: cannot
  // allocate blocks without allocator", "... cannot allocate blocks" or
  // "... cannot allocate block memory"; the buffer is then left reset.
  int Allocate(int size);

  // Makes plane 0's block hold at least `size` bytes (its memory and bytes
  // are kept when it already does) and points plane 0 at its start with
  // length 0. -1 without a plane-0 block; -1 after Reset when the block
  // cannot grow.
  int Resize(int size);

  // Releases the four blocks and clears the data pointers, lengths, the
  // memory word and `shared`; properties, offsets and blockBacked stay.
  void Reset();

  // Plane i (0-3) gets a new block of at least `size` bytes; -1 for a bad
  // plane or with "[ERROR] data-buffer: cannot allocate block without
  // allocator", "... cannot allocate block" or "... cannot allocate block
  // memory" (the plane's data pointer is then null).
  int AllocatePlane(int i, int size);

  // Makes plane i's own block hold at least `size` bytes and points the plane
  // at its start with length 0. -1 without a block (or for a bad plane); on a
  // failed allocation the block is dropped and -1 returned.
  int ResizePlane(int i, int size);

  // Copies source's plane i into this buffer's plane i: this plane's block is
  // made at least as large as the source's block (or length, if larger), then
  // the source's length bytes are copied. 0 for nothing to copy; -1 with
  // "[ERROR] data-buffer: cannot allocate block memory".
  int CopyPlane(int i, const CDataBufferImpl& source);

  // Copies the description (not the bytes) to `target`: times, flags,
  // sequence numbers, producer fields and active always; the media format
  // only with kBufferFlagFormat; side entries only with kBufferFlagSideEntries
  // and when both have a table (at most six; a count of 0 clears six of the
  // target's entries). The target keeps its own table pointer.
  void CopyProperties(CDataBufferImpl* target) const;

  // Deep copy of all four planes and the description into this buffer, whose
  // blocks come from its block allocator. -1 for a null source (nothing
  // changed), or when a plane could not be sized ("[ERROR] data-buffer:
  // cannot allocate block memory"): the other planes and the description are
  // still copied.
  int CopyFrom(const CDataBufferImpl* source);

  // Makes this buffer describe the same bytes as `source` by taking
  // references to its blocks; the source is marked `shared` and neither may
  // write the blocks any more. -1 for a null source; 1 (nothing changed) when
  // the source is not block-backed; 0 otherwise.
  int ShareFrom(CDataBufferImpl* source);

  // Shares when the source allows it, else copies (CopyFrom's result). With a
  // null source clears the flags, resets the buffer and returns 1.
  int ShareOrCopyFrom(CDataBufferImpl* source);

  // Properties.
  int64_t dts = 0;  // decode time, 100 ns units
  int64_t pts = 0;  // presentation time, 100 ns units (0: same as dts)
  int64_t aux = 0;
  uint32_t flags = 0;
  uint16_t seq = 0;
  uint16_t seq2 = 0;
  uint8_t attrByte = 0;
  uint32_t attrWord = 0;
  BufferMediaFormat mediaFormat = {};
  int32_t configLength = 0;  // valid bytes of mediaFormat.config (0-64)
  int32_t active = 1;        // 0: the content is to be treated as silence
  uint8_t attrA = 0;
  uint8_t attrB = 0;
  uint8_t attrC = 0;
  SideEntry* sideEntries = nullptr;  // owned by the buffer's owner, >= 6 entries
  int32_t sideCount = 0;

  // Memory: plane i's bytes are data[i][0 .. length[i]), lying offset[i]
  // bytes into block[i].
  uint8_t* data[kPlanes] = {};
  int32_t length[kPlanes] = {};
  uint64_t memWord = 0;
  int32_t offset[kPlanes] = {};
  CRefPtr<IRefDataBlock> block[kPlanes];

  // State: blockBacked once the planes come from the block allocator; shared
  // once another buffer took references to the blocks.
  uint8_t blockBacked = 0;
  uint8_t shared = 0;

  // Where the blocks come from; null for frames and bare headers.
  CRefPtr<CDataBlockAllocator> blockAllocator;
};

// A reference-counted data buffer, handed out by CRefDataBufferPool (or by
// any CGenericRefObjAllocator<CRefDataBuffer>). blockBacked is set.
class CRefDataBuffer : public CRefObj, public CDataBufferImpl {
 public:
  CRefDataBuffer() { blockBacked = 1; }

  // Applied when a pooled buffer's last reference goes: flags cleared and
  // planes reset; the block allocator stays bound.
  void OnReturnToPool() {
    flags = 0;
    Reset();
  }

 protected:
  ~CRefDataBuffer() override = default;
};

using CRefDataBufferAllocator = CGenericRefObjAllocator<CRefDataBuffer, 0>;

// A block pool (settings zero) and an allocator of reference-counted buffers
// bound to it; one buffer is made in advance. Buffers and blocks in use keep
// their allocators alive after the pool is destroyed.
// Threads: Allocate from any thread.
class CRefDataBufferPool : public CDataBlockPool_<0> {
 public:
  CRefDataBufferPool();
  // Releases the buffer allocator, then the block allocator.
  ~CRefDataBufferPool();

  // A pooled buffer bound to this pool's blocks, with one reference in *out;
  // -1 (and *out empty) when none can be made.
  int Allocate(CRefPtr<CRefDataBuffer>* out) { return buffers_->Allocate(out); }
  CRefDataBufferAllocator* GetBufferAllocator() const { return buffers_.Get(); }

  // Creation hook of the buffer allocator: binds the new buffer to the pool's
  // block allocator.
  static void BindBlockAllocator(void* pool, CRefDataBuffer* buffer);

 private:
  CRefPtr<CRefDataBufferAllocator> buffers_;
};

// A plain data buffer with its own block pool (settings zero).
class CPooledDataBuffer : public CDataBufferImpl {
 public:
  CPooledDataBuffer();
  ~CPooledDataBuffer();

 private:
  CDataBlockPool_<0> pool_;
};

// A data buffer whose plane 0 is its own heap storage, with the link that
// frame queues and frame pools keep it by. Not reference-counted: its holder
// owns it.
class CDataFrame : public CDataBufferImpl, public GenericQueue::CNodeBase {
 public:
  CDataFrame() = default;
  // Frees the storage and releases the four block references.
  ~CDataFrame();

  // Sizes the storage: a size above the capacity, or 0, frees it (data null,
  // size, capacity and length 0); a size above the capacity then allocates
  // exactly `size` bytes (old bytes not kept, length 0). A non-negative size
  // is stored as `size`; a negative one changes nothing. 0; -1 when the
  // storage cannot be allocated (the frame is then empty).
  int Reserve(int size);

  // Reserve(n), copy n bytes in, length n. 0, or Reserve's -1.
  int Assign(const uint8_t* bytes, int n);

  // Appends n bytes, growing the storage to exactly the length needed (old
  // bytes kept). 0; -1 when the storage cannot grow (nothing changed).
  int AppendData(const uint8_t* bytes, int n);

  // Drops the first n bytes: the rest moves to the front (all of it goes
  // when n covers the length). Nothing for n <= 0.
  void Consume(int n);

  // The description and plane 0 of `source` into this frame's own storage.
  // 0, or -1 when the storage cannot be allocated.
  int CopyFromBuffer(const CDataBufferImpl& source);

  void GetData(uint8_t** out_data, int* out_length) const {
    *out_data = data[0];
    *out_length = length[0];
  }

  int32_t size = 0;      // the size the producer asked for
  int32_t capacity = 0;  // bytes of storage allocated

 private:
  void FreeStorage();
  uint8_t* storage_ = nullptr;
};

// A bare header kept on its owner's free list: blockBacked set, no block
// allocator.
class CPooledHeader : public CDataBufferImpl, public GenericQueue::CNodeBase {
 public:
  CPooledHeader() { blockBacked = 1; }
};

}  // namespace AVE

#endif  // VEXO_COMP_CORE_DATA_BUFFER_H_
