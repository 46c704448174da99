/*
 * Tests the engine's reference-counted objects and buffers: CRefPtr counting, the CObjPool free
 * list, pooled data blocks and their allocator, CRefDataBuffer copy, share and resize rules,
 * CDataFrame storage, and CRefBufferRing. Heap use is measured by counting calls. Unless a
 * sanitizer hook is built in, the global operator new is replaced here so that AllocationCounter
 * sees every allocation. Most tests make buffers through a CRefDataBufferPool and the Filled
 * helper. They then compare pointers, capacities and reference counts to tell reused memory from
 * fresh memory and sharing from copying.
 */
#include "comp/core/data_buffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <thread>
#include <vector>

#include "comp/core/core_test_util.h"
#include "comp/core/obj_pool.h"
#include "comp/core/ref_buffer_ring.h"

#ifndef VEXO_TEST_SANITIZER_HOOKS
// Without a sanitizer's malloc hook, count through the replaceable operator
// new, which the engine's pools allocate with.
void* operator new(size_t size) {
  // Each allocation is noted before malloc. Size 0 is raised to 1 so a distinct non-null pointer
  // comes back, and failure throws as the standard form must.
  vexo::test::AllocationCounter::Note();
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// The array forms forward to the single forms, so each allocation is counted once.
void* operator new[](size_t size) { return operator new(size); }
// The nothrow form returns null on failure instead of throwing.
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  vexo::test::AllocationCounter::Note();
  return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](size_t size, const std::nothrow_t& tag) noexcept {
  return operator new(size, tag);
}
// Deletes pair with malloc and are not counted.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
#endif

namespace {

using AVE::CDataBufferImpl;
using AVE::CDataFrame;
using AVE::CRefDataBuffer;
using AVE::CRefPtr;
using vexo::test::EngineLogCapture;

// A reference-counted object that reports its deletion.
class Probe : public AVE::CRefObj {
 public:
  explicit Probe(bool* deleted) : deleted_(deleted) {}

 protected:
  // Protected, so code outside the class hierarchy cannot delete a Probe directly; it goes when
  // its count reaches zero.
  ~Probe() override { *deleted_ = true; }

 private:
  bool* deleted_;
};

TEST(RefObjTest, HolderGivesTheFirstReferenceAndClearingDeletes) {
  bool deleted = false;
  auto* probe = new Probe(&deleted);
  // A new object starts at zero; the first CRefPtr supplies the first reference.
  EXPECT_EQ(probe->RefCount(), 0);
  CRefPtr<Probe> holder(probe);
  EXPECT_EQ(probe->RefCount(), 1);
  CRefPtr<Probe> second = holder;
  EXPECT_EQ(probe->RefCount(), 2);
  second.Reset(probe);  // same object: the count stays
  EXPECT_EQ(probe->RefCount(), 2);
  second.Reset();
  EXPECT_FALSE(deleted);
  holder.Reset();
  EXPECT_TRUE(deleted);
}

struct Element : AVE::GenericQueue::CNodeBase {
  int value = 0;
};

TEST(ObjPoolTest, ReserveCreatesOnlyWhatIsMissing) {
  AVE::CObjPool<Element> pool;
  // On an empty pool, Reserve creates all 10; its other two arguments are zero throughout these
  // tests.
  EXPECT_EQ(pool.Reserve(10, 0, 0), 0);
  EXPECT_EQ(pool.AllocatedCount(), 10);
  EXPECT_EQ(pool.FreeCount(), 10);

  AVE::CObjPool<Element> busy;
  std::vector<Element*> taken;
  for (int i = 0; i < 12; ++i) taken.push_back(busy.Get());
  EXPECT_EQ(busy.AllocatedCount(), 12);
  // 12 elements already exist, more than the 10 asked for, so nothing is added even though none is
  // free. Reserve goes by created elements, not free ones.
  EXPECT_EQ(busy.Reserve(10, 0, 0), 0);
  EXPECT_EQ(busy.AllocatedCount(), 12);
  EXPECT_EQ(busy.FreeCount(), 0);
  for (Element* e : taken) busy.Put(e);
  EXPECT_EQ(busy.FreeCount(), 12);
  // The last one put back is handed out first.
  EXPECT_EQ(busy.Get(), taken.back());
  busy.Put(taken.back());
  // Clear destroys the elements, so the count drops to 0 once all are back.
  busy.Clear();
  EXPECT_EQ(busy.AllocatedCount(), 0);
}

TEST(ObjPoolTest, CallbacksSeeEveryCreatedAndDestroyedElement) {
  int created = 0, destroyed = 0;
  using Pool = AVE::CObjPool<Element>;
  {
    Pool pool(
        Pool::ElementCallback{&created,
                              [](void* c, Element* e) {
                                e->value = 5;
                                ++*static_cast<int*>(c);
                              }},
        Pool::ElementCallback{&destroyed, [](void* c, Element*) { ++*static_cast<int*>(c); }});
    Element* e = pool.Get();
    EXPECT_EQ(e->value, 5);
    pool.Reserve(3, 0, 0);
    pool.Put(e);
  }
  // Get made one element and Reserve(3) made two more, so 3 were created. Destroying the pool
  // destroys all 3, including the one put back.
  EXPECT_EQ(created, 3);
  EXPECT_EQ(destroyed, 3);
}

TEST(DataBlockTest, ReleasedBlockReturnsWithItsMemory) {
  AVE::CDataBlockPool_<0> pool;
  AVE::CDataBlockAllocator* allocator = pool.GetAllocator();
  CRefPtr<AVE::CDataBlock> block;
  ASSERT_EQ(allocator->Allocate(&block), 0);
  ASSERT_EQ(block->Reserve(4096), 0);
  uint8_t* memory = block->Data();
  AVE::CDataBlock* node = block.Get();
  // Dropping the last reference returns the node to the allocator's free list with its 4096 bytes.
  block.Reset();
  EXPECT_EQ(allocator->FreeCount(), 1);

  vexo::test::AllocationCounter counter;
  ASSERT_EQ(allocator->Allocate(&block), 0);
  EXPECT_EQ(block.Get(), node);
  // 1000 fits in the kept 4096 bytes, so the memory is reused and the counter below stays at zero.
  EXPECT_EQ(block->Reserve(1000), 0);  // fits: kept
  EXPECT_EQ(block->Data(), memory);
  EXPECT_EQ(block->Capacity(), 4096);
  EXPECT_EQ(counter.Allocations(), 0);
}

TEST(DataBlockTest, AllocatorOutlivesItsOwnerWhileABlockIsHeld) {
  CRefPtr<AVE::CDataBlock> block;
  CRefPtr<AVE::CDataBlockAllocator> allocator;
  {
    AVE::CDataBlockPool_<0> pool;
    allocator.Reset(pool.GetAllocator());
    ASSERT_EQ(pool.GetAllocator()->Allocate(&block), 0);
  }
  // Held by us and by the block in use.
  EXPECT_EQ(allocator->RefCount(), 2);
  AVE::CDataBlockAllocator* raw = allocator.Get();
  allocator.Reset();
  // Only the held block still references the allocator, so releasing the block below is what frees
  // it.
  EXPECT_EQ(raw->RefCount(), 1);
  block->Reserve(64);
  block.Reset();  // last block: the allocator and its nodes go (checked by ASan)
}

TEST(RefDataBufferTest, PooledBufferReturnsCleanAndIsHandedOutAgain) {
  AVE::CRefDataBufferPool pool;
  CRefPtr<CRefDataBuffer> buffer;
  ASSERT_EQ(pool.Allocate(&buffer), 0);
  EXPECT_EQ(buffer->RefCount(), 1);
  EXPECT_EQ(buffer->blockBacked, 1);
  ASSERT_EQ(buffer->Allocate(256), 0);
  buffer->flags = 0x21;
  buffer->length[0] = 10;
  CRefDataBuffer* node = buffer.Get();
  // Releasing the only reference returns the buffer to the pool.
  buffer.Reset();

  ASSERT_EQ(pool.Allocate(&buffer), 0);
  EXPECT_EQ(buffer.Get(), node);
  // Return to the pool clears flags, lengths and blocks but keeps the allocator link, so Allocate
  // works on the reused buffer.
  EXPECT_EQ(buffer->flags, 0u);
  EXPECT_EQ(buffer->length[0], 0);
  EXPECT_FALSE(buffer->block[0]);
  EXPECT_TRUE(buffer->blockAllocator);  // stays bound
}

TEST(RefDataBufferTest, SteadyStateMakesNoHeapAllocation) {
  AVE::CRefDataBufferPool pool;
  // Four rounds of two buffers let the pools create more than the one-at-a-time loop below needs.
  for (int i = 0; i < 4; ++i) {  // warm-up: buffers and blocks grow once
    CRefPtr<CRefDataBuffer> a, b;
    ASSERT_EQ(pool.Allocate(&a), 0);
    ASSERT_EQ(pool.Allocate(&b), 0);
    ASSERT_EQ(a->Allocate(1920), 0);
    ASSERT_EQ(b->Allocate(1920), 0);
  }
  // Guards against a build where counting does nothing, which would make the zero below
  // meaningless.
  ASSERT_TRUE(vexo::test::AllocationCounter::Works());
  vexo::test::AllocationCounter counter;
  for (int i = 0; i < 1000000; ++i) {
    CRefPtr<CRefDataBuffer> buffer;
    // Sizes run from 1920 down to 1857 (1920 - 63), all within the warmed-up blocks, so blocks are
    // reused without growing.
    if (pool.Allocate(&buffer) != 0 || buffer->Allocate(1920 - i % 64) != 0) FAIL();
    buffer->data[0][0] = static_cast<uint8_t>(i);
    buffer->length[0] = 1;
  }
  EXPECT_EQ(counter.Allocations(), 0);
}

TEST(RefDataBufferTest, ConcurrentReleasesReturnEveryNode) {
  AVE::CRefDataBufferPool pool;
  constexpr int kThreads = 8;
  constexpr int kPerThread = 2000;
  std::vector<std::vector<CRefDataBuffer*>> handed(kThreads);
  for (auto& list : handed) {
    for (int i = 0; i < kPerThread; ++i) {
      CRefPtr<CRefDataBuffer> buffer;
      ASSERT_EQ(pool.Allocate(&buffer), 0);
      ASSERT_EQ(buffer->Allocate(64), 0);
      // 8 × 2000 buffers are made first and detached, so each thread holds raw references it must
      // release itself.
      list.push_back(buffer.Detach());
    }
  }
  std::vector<std::thread> threads;
  for (auto& list : handed) {
    threads.emplace_back([&list, &pool] {
      for (CRefDataBuffer* b : list) {
        // This drops the only reference, returning the node to the pool from this thread.
        b->Release();
        // Some of the nodes are taken again at once, racing the releases.
        CRefPtr<CRefDataBuffer> again;
        // again goes out of scope at the end of the loop body, so it is released right away.
        pool.Allocate(&again);
      }
    });
  }
  for (auto& t : threads) t.join();
  AVE::CRefDataBufferAllocator* allocator = pool.GetBufferAllocator();
  // After every thread has joined, every created node must be free: none lost or returned twice
  // during the racing releases and allocations.
  EXPECT_EQ(allocator->FreeCount(), allocator->CreatedCount());
}

// A buffer of the pool with `n` bytes 0, 1, 2 ... in plane 0.
CRefPtr<CRefDataBuffer> Filled(AVE::CRefDataBufferPool& pool, int block_size, int n) {
  // Allocation results are not checked; n must fit the plane allocated for block_size.
  CRefPtr<CRefDataBuffer> b;
  pool.Allocate(&b);
  b->Allocate(block_size);
  for (int i = 0; i < n; ++i) b->data[0][i] = static_cast<uint8_t>(i);
  b->length[0] = n;
  return b;
}

TEST(DataBufferTest, CopyPlaneSizesTheBlockLikeTheSource) {
  AVE::CRefDataBufferPool pool;
  auto source = Filled(pool, 4096, 100);
  auto target = Filled(pool, 16, 0);
  // The target's 16-byte block is replaced by one at least as large as the source block's 4096,
  // not just the 100 bytes in use.
  ASSERT_EQ(target->CopyPlane(0, *source), 0);
  EXPECT_GE(target->block[0]->Capacity(), 4096);
  EXPECT_EQ(target->length[0], 100);
  EXPECT_EQ(std::memcmp(target->data[0], source->data[0], 100), 0);
  EXPECT_NE(target->block[0].Get(), source->block[0].Get());
  EXPECT_EQ(target->CopyPlane(4, *source), -1);
}

TEST(DataBufferTest, AllocateWithoutAllocatorLogsAndLeavesPlanesEmpty) {
  EngineLogCapture capture;
  CDataBufferImpl bare;
  // Without an allocator, each allocating call fails with -1 and leaves every plane empty.
  EXPECT_EQ(bare.Allocate(100), -1);
  EXPECT_EQ(bare.AllocatePlane(2, 100), -1);
  EXPECT_EQ(bare.Resize(100), -1);
  for (int i = 0; i < CDataBufferImpl::kPlanes; ++i) {
    EXPECT_EQ(bare.data[i], nullptr);
    EXPECT_FALSE(bare.block[i]);
  }
  // Three failed calls give one line of each message, so not every failure logs.
  EXPECT_EQ(capture.Count("[ERROR] data-buffer: cannot allocate blocks without allocator\n"), 1);
  EXPECT_EQ(capture.Count("[ERROR] data-buffer: cannot allocate block without allocator\n"), 1);
}

TEST(DataBufferTest, ResizeKeepsBytesOnlyWhenTheBlockIsLargeEnough) {
  AVE::CRefDataBufferPool pool;
  auto b = Filled(pool, 64, 8);
  uint8_t* before = b->data[0];
  // 32 fits the 64-byte block, so the memory and old bytes stay but length is reset to 0.
  ASSERT_EQ(b->Resize(32), 0);
  EXPECT_EQ(b->data[0], before);
  EXPECT_EQ(b->data[0][7], 7);
  EXPECT_EQ(b->length[0], 0);
  // 65536 bytes exceed the block, so a larger block is taken.
  ASSERT_EQ(b->Resize(1 << 16), 0);
  EXPECT_GE(b->block[0]->Capacity(), 1 << 16);
}

TEST(DataBufferTest, CopyPropertiesFollowsTheFlags) {
  AVE::SideEntry source_entries[6] = {}, target_entries[6];
  const struct {
    uint32_t flags;
    int side_count;
    bool format_copied;
  } cases[] = {
      {0x21, 2, false},
      {0x121, 2, true},
      {0x1000100, 2, true},
      {0x1000000, 0, false},
  };
  for (const auto& c : cases) {
    CDataBufferImpl source, target;
    source.dts = 10;
    source.pts = 20;
    source.aux = 30;
    source.flags = c.flags;
    source.seq = 7;
    source.seq2 = 8;
    source.active = 0;
    source.attrA = 1;
    source.attrC = 3;
    source.mediaFormat.codec = 0x1003;
    source.mediaFormat.sampleRate = 44100;
    source.configLength = 2;
    source.sideEntries = source_entries;
    source.sideCount = c.side_count;
    source_entries[0].words[0] = 0xAB;
    // The target entries are refilled with 0xEE each round, so any word left untouched reads
    // 0xEEEEEEEE.
    std::memset(target_entries, 0xEE, sizeof(target_entries));
    target.sideEntries = target_entries;
    target.sideCount = 5;
    target.mediaFormat.codec = 0x1001;

    source.CopyProperties(&target);
    EXPECT_EQ(target.dts, 10);
    EXPECT_EQ(target.pts, 20);
    EXPECT_EQ(target.aux, 30);
    EXPECT_EQ(target.flags, c.flags);
    EXPECT_EQ(target.seq2, 8);
    EXPECT_EQ(target.active, 0);
    EXPECT_EQ(target.attrC, 3);
    EXPECT_EQ(target.mediaFormat.codec, c.format_copied ? 0x1003u : 0x1001u) << c.flags;
    EXPECT_EQ(target.configLength, c.format_copied ? 2 : 0);
    // The target keeps its own entry array; entries are copied into it, not the pointer.
    EXPECT_EQ(target.sideEntries, target_entries);
    if ((c.flags & AVE::kBufferFlagSideEntries) == 0) {
      EXPECT_EQ(target.sideCount, 5);
    } else if (c.side_count == 0) {
      EXPECT_EQ(target.sideCount, 0);
      // With the side flag set and an empty source, all six target entries are cleared, checked
      // through word 4 of each.
      for (const auto& e : target_entries) EXPECT_EQ(e.words[4], 0u);  // six cleared
    } else {
      EXPECT_EQ(target.sideCount, 2);
      EXPECT_EQ(target_entries[0].words[0], 0xABu);
      // Only sideCount entries are copied, so entry 2 keeps the fill.
      EXPECT_EQ(target_entries[2].words[0], 0xEEEEEEEEu);
    }
    // Only description is copied, no plane bytes.
    EXPECT_EQ(target.data[0], nullptr);  // no bytes
  }
}

TEST(DataBufferTest, CopyFromDeepCopiesAndNullLeavesTheTarget) {
  AVE::CRefDataBufferPool pool;
  auto source = Filled(pool, 4096, 10);
  source->AllocatePlane(2, 32);
  source->length[2] = 3;
  std::memcpy(source->data[2], "xyz", 3);
  source->flags = 0x20;
  auto target = Filled(pool, 16, 4);
  // A null source fails with -1 and leaves the target's 4 bytes as they were.
  EXPECT_EQ(target->CopyFrom(nullptr), -1);
  EXPECT_EQ(target->length[0], 4);

  // The copy is deep: plane 0 grows to the source block's capacity, and plane 2 and the flags come
  // along.
  ASSERT_EQ(target->CopyFrom(source.Get()), 0);
  EXPECT_GE(target->block[0]->Capacity(), 4096);
  EXPECT_EQ(target->length[0], 10);
  EXPECT_EQ(target->data[0][9], 9);
  EXPECT_EQ(target->length[2], 3);
  EXPECT_EQ(std::memcmp(target->data[2], "xyz", 3), 0);
  EXPECT_EQ(target->flags, 0x20u);
  EXPECT_NE(target->block[0].Get(), source->block[0].Get());
}

TEST(DataBufferTest, ShareFromTakesTheBlocksAndMarksTheSource) {
  AVE::CRefDataBufferPool pool;
  auto source = Filled(pool, 128, 10);
  auto target = Filled(pool, 16, 0);
  // Baseline count, so the check below sees exactly one added reference.
  const int source_block_refs = source->block[0]->RefCount();
  ASSERT_EQ(target->ShareFrom(source.Get()), 0);
  EXPECT_EQ(target->block[0].Get(), source->block[0].Get());
  EXPECT_EQ(source->block[0]->RefCount(), source_block_refs + 1);
  EXPECT_EQ(target->data[0], source->data[0]);
  EXPECT_EQ(target->length[0], 10);
  // Only the source is marked shared, meaning its blocks are lent out.
  EXPECT_EQ(source->shared, 1);
  EXPECT_EQ(target->shared, 0);

  // A shared buffer copied into takes fresh blocks first.
  auto other = Filled(pool, 16, 2);
  // Because source is marked shared, CopyFrom gives it fresh blocks before writing instead of
  // overwriting the block target now uses.
  ASSERT_EQ(source->CopyFrom(other.Get()), 0);
  EXPECT_NE(source->block[0].Get(), target->block[0].Get());
  EXPECT_EQ(target->data[0][9], 9);  // the sharer's bytes are untouched

  CDataBufferImpl plain;  // not block-backed: cannot be shared, so copied
  EXPECT_EQ(target->ShareFrom(&plain), 1);
  EXPECT_EQ(target->ShareFrom(nullptr), -1);
  target->flags = 5;
  // With null, ShareOrCopyFrom answers 1 and resets the target: flags 0 and no block.
  EXPECT_EQ(target->ShareOrCopyFrom(nullptr), 1);
  EXPECT_EQ(target->flags, 0u);
  EXPECT_FALSE(target->block[0]);
}

TEST(DataFrameTest, ReserveAssignAndAppend) {
  CDataFrame frame;
  const uint8_t bytes[] = {1, 2, 3, 4, 5, 6};
  // Assign sizes the storage exactly: capacity 4 for 4 bytes.
  ASSERT_EQ(frame.Assign(bytes, 4), 0);
  EXPECT_EQ(frame.capacity, 4);
  EXPECT_EQ(frame.size, 4);
  EXPECT_EQ(frame.length[0], 4);

  ASSERT_EQ(frame.Reserve(-1), 0);  // changes nothing
  EXPECT_EQ(frame.capacity, 4);
  EXPECT_EQ(frame.length[0], 4);
  EXPECT_EQ(frame.data[0][3], 4);

  ASSERT_EQ(frame.AppendData(bytes + 4, 2), 0);  // exact growth, bytes kept
  EXPECT_EQ(frame.capacity, 6);
  EXPECT_EQ(frame.size, 6);
  uint8_t* data;
  int length;
  frame.GetData(&data, &length);
  EXPECT_EQ(std::vector<uint8_t>(data, data + length), std::vector<uint8_t>(bytes, bytes + 6));
  EXPECT_EQ(frame.AppendData(bytes, 0), 0);
  EXPECT_EQ(frame.length[0], 6);

  ASSERT_EQ(frame.Reserve(3), 0);  // fits: storage kept
  EXPECT_EQ(frame.capacity, 6);
  EXPECT_EQ(frame.size, 3);
  ASSERT_EQ(frame.Reserve(100), 0);  // grows: old bytes dropped
  EXPECT_EQ(frame.capacity, 100);
  EXPECT_EQ(frame.length[0], 0);
  ASSERT_EQ(frame.Reserve(0), 0);  // frees
  EXPECT_EQ(frame.capacity, 0);
  EXPECT_EQ(frame.data[0], nullptr);

  CDataFrame empty;
  // An empty frame accepts a zero-length append and stays empty.
  EXPECT_EQ(empty.AppendData(bytes, 0), 0);
  EXPECT_EQ(empty.length[0], 0);
}

TEST(DataFrameTest, CopyFromBufferTakesDescriptionAndPlaneZero) {
  AVE::CRefDataBufferPool pool;
  auto source = Filled(pool, 64, 20);
  source->dts = 123;
  source->flags = 0x100;
  source->mediaFormat.sampleRate = 48000;
  CDataFrame frame;
  // The description fields and plane 0 are copied into the frame's own storage, so the data
  // pointers differ.
  ASSERT_EQ(frame.CopyFromBuffer(*source), 0);
  EXPECT_EQ(frame.dts, 123);
  EXPECT_EQ(frame.mediaFormat.sampleRate, 48000u);
  EXPECT_EQ(frame.length[0], 20);
  EXPECT_EQ(frame.data[0][19], 19);
  EXPECT_NE(frame.data[0], source->data[0]);
}

TEST(RefBufferRingTest, HoldsUpToItsCapacityAndClearReleasesAll) {
  AVE::CRefDataBufferPool pool;
  AVE::CRefBufferRing ring(150);
  // Slots are rounded up to a power of two in both shown cases: 150 to 256, and 3 to 4 below. The
  // limit on held buffers stays the capacity.
  EXPECT_EQ(ring.SlotCount(), 256);
  std::vector<CRefPtr<CRefDataBuffer>> buffers(151);
  for (auto& b : buffers) pool.Allocate(&b);
  for (int i = 0; i < 150; ++i) ASSERT_EQ(ring.Push(buffers[i].Get()), 1) << i;
  // Push answers 1 when it takes a buffer and 0 once 150 are held, though slots remain.
  EXPECT_EQ(ring.Push(buffers[150].Get()), 0);
  // The ring holds its own reference to each pushed buffer; the refused one gains none.
  EXPECT_EQ(buffers[0]->RefCount(), 2);
  EXPECT_EQ(buffers[150]->RefCount(), 1);
  EXPECT_EQ(ring.At(149), buffers[149].Get());
  ring.Clear();
  EXPECT_EQ(ring.Count(), 0);
  for (auto& b : buffers) EXPECT_EQ(b->RefCount(), 1);
}

TEST(RefBufferRingTest, ReleaseOldestMakesRoomAcrossTheWrap) {
  AVE::CRefDataBufferPool pool;
  AVE::CRefBufferRing ring(3);  // 4 slots
  std::vector<CRefPtr<CRefDataBuffer>> buffers(10);
  for (auto& b : buffers) pool.Allocate(&b);
  ring.ReleaseOldest();  // empty: nothing
  // Ten pushes into capacity 3 and 4 slots drop the oldest whenever 3 are held, so positions wrap
  // several times.
  for (int i = 0; i < 10; ++i) {
    if (ring.Count() == 3) {
      ring.ReleaseOldest();
      EXPECT_EQ(buffers[i - 3]->RefCount(), 1) << i;
    }
    ASSERT_EQ(ring.Push(buffers[i].Get()), 1) << i;
  }
  // At counts from the oldest held buffer: 7, 8 and 9 remain.
  EXPECT_EQ(ring.At(0), buffers[7].Get());
  EXPECT_EQ(ring.At(2), buffers[9].Get());
}

}  // namespace
