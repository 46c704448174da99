// Frame queues: limits, reuse of the oldest frame, free-list bounds, and the
// copying FIFO's order and node reuse.
#include "comp/audio/frame_queue.h"

#include <gtest/gtest.h>

#include <string>

namespace AVE {
namespace {

// Copies the string's bytes into the frame through Assign; the tests read them back with Text.
void Fill(CDataFrame* frame, const std::string& text) {
  frame->Assign(reinterpret_cast<const uint8_t*>(text.data()), static_cast<int>(text.size()));
}

// Reads plane 0 only, taking length[0] bytes, so an emptied frame gives an empty string.
std::string Text(const CDataBufferImpl* frame) {
  return std::string(reinterpret_cast<const char*>(frame->data[0]), frame->length[0]);
}

TEST(FrameQueueTest, InitPreallocatesAtLeastOneAndKeepsWhatExists) {
  struct Case {
    int count;
    int allocated;
  };
  // A count of zero or below still preallocates one frame, and 5 preallocates 5; every
  // preallocated frame starts on the free list, so free_count equals allocated.
  for (const Case& c : {Case{0, 1}, Case{-3, 1}, Case{5, 5}}) {
    SCOPED_TRACE(c.count);
    CFrameQueue queue;
    EXPECT_EQ(queue.Init(640, c.count, -1, -1, true), 0);
    EXPECT_EQ(queue.allocated(), c.allocated);
    EXPECT_EQ(queue.free_count(), c.allocated);
    // A second Init with what is there allocates nothing more.
    EXPECT_EQ(queue.Init(640, c.count, -1, -1, true), 0);
    EXPECT_EQ(queue.allocated(), c.allocated);
    CDataFrame* frame = queue.GetFreeFrame();
    ASSERT_NE(frame, nullptr);
    EXPECT_GE(frame->capacity, 640);
    queue.ReleaseFrame(frame);
  }
}

// With an allocation limit of 2, the first GetFreeFrame takes the preallocated frame, the second
// allocates a new one, and a third finds none free.
TEST(FrameQueueTest, AtTheAllocationLimitTheOldestIsReusedOnlyWhenAllowed) {
  for (bool steal : {true, false}) {
    SCOPED_TRACE(steal);
    CFrameQueue queue;
    queue.Init(0, 1, -1, 2, steal);
    CDataFrame* a = queue.GetFreeFrame();
    CDataFrame* b = queue.GetFreeFrame();
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    Fill(a, "first");
    a->flags = 0x401;
    Fill(b, "second");
    queue.Push(a);
    queue.Push(b);
    EXPECT_EQ(queue.allocated(), 2);
    // With steal on, the oldest queued frame (a) is taken off the queue with its data and flags
    // cleared and counted in stolen(); with steal off the call gives nullptr and the queue keeps
    // both frames.
    CDataFrame* c = queue.GetFreeFrame();
    if (steal) {
      ASSERT_EQ(c, a);  // the oldest, emptied
      EXPECT_EQ(c->length[0], 0);
      EXPECT_EQ(c->flags, 0u);
      EXPECT_EQ(queue.stolen(), 1);
      EXPECT_EQ(queue.Count(), 1);
      EXPECT_EQ(Text(queue.Front()), "second");
      queue.ReleaseFrame(c);
      // Flush sets the stolen count back to 0.
      queue.Flush();
      EXPECT_EQ(queue.stolen(), 0);
    } else {
      EXPECT_EQ(c, nullptr);
      EXPECT_EQ(queue.Count(), 2);
    }
  }
}

TEST(FrameQueueTest, ReleaseBeyondTheFreeLimitDeletesSoAFrameCanBeMadeAgain) {
  CFrameQueue queue;
  // Free list bound 1 and allocation bound 2.
  queue.Init(0, 1, 1, 2, false);
  CDataFrame* a = queue.GetFreeFrame();
  CDataFrame* b = queue.GetFreeFrame();
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(queue.GetFreeFrame(), nullptr);
  EXPECT_EQ(queue.ReleaseFrame(a), 0);
  EXPECT_EQ(queue.free_count(), 1);
  EXPECT_EQ(queue.ReleaseFrame(b), 0);  // the free list is full: deleted
  EXPECT_EQ(queue.free_count(), 1);
  // Deleting b lowers allocated() to 1, so of c and d below one comes from the free list and the
  // other is allocated anew under the limit of 2.
  EXPECT_EQ(queue.allocated(), 1);
  CDataFrame* c = queue.GetFreeFrame();
  CDataFrame* d = queue.GetFreeFrame();
  EXPECT_NE(c, nullptr);
  EXPECT_NE(d, nullptr);
  queue.ReleaseFrame(c);
  queue.ReleaseFrame(d);
  // A null frame is refused with -1 by both ReleaseFrame and Push.
  EXPECT_EQ(queue.ReleaseFrame(nullptr), -1);
  EXPECT_EQ(queue.Push(nullptr), -1);
}

TEST(FrameQueueTest, PopsInOrderAndGuardsPushOrRelease) {
  CFrameQueue queue;
  queue.Init(0, 1, -1, -1, true);
  EXPECT_EQ(queue.Pop(), nullptr);
  EXPECT_EQ(queue.Front(), nullptr);
  for (const char* text : {"a", "b", "c"}) {
    // PushGuard pushes its frame when it leaves scope, so the three texts queue in the order a, b,
    // c.
    CFrameQueue::PushGuard guard(&queue, queue.GetFreeFrame());
    Fill(guard.get(), text);
  }
  { CFrameQueue::ReleaseGuard guard(&queue, queue.GetFreeFrame()); }
  EXPECT_EQ(queue.Count(), 3);
  // DropOldest removes "a", so Pop gives "b" and only "c" remains.
  queue.DropOldest();
  CDataFrame* b = queue.Pop();
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(Text(b), "b");
  queue.ReleaseFrame(b);
  EXPECT_EQ(queue.Count(), 1);
  queue.Flush();
  EXPECT_EQ(queue.Count(), 0);
  // After Flush, every frame is back on the free list, including those taken out by Pop and
  // DropOldest.
  EXPECT_EQ(queue.free_count(), queue.allocated());
}

TEST(DataFrameFifoTest, CopiesInOrderWalksBothWaysAndReusesNodes) {
  CDataFrameFifo fifo;
  CDataFrame out;
  // Pop on an empty fifo does not fail, and out is left with no data.
  fifo.Pop(&out);
  EXPECT_EQ(out.length[0], 0);
  for (int i = 0; i < 3; ++i) {
    CDataFrame source;
    Fill(&source, "frame" + std::to_string(i));
    source.dts = i * 100000;
    // Push copies source, which is destroyed at the end of each pass, so the fifo keeps its own
    // bytes.
    EXPECT_EQ(fifo.Push(source), 0);
  }
  ASSERT_EQ(fifo.Count(), 3);
  std::string walk;
  for (CDataFrame* f = fifo.Oldest(); f != nullptr; f = CDataFrameFifo::Newer(f)) walk += Text(f);
  EXPECT_EQ(walk, "frame0frame1frame2");
  // With three nodes, both sides name the middle node, frame1.
  EXPECT_EQ(CDataFrameFifo::Older(fifo.Newest()), CDataFrameFifo::Newer(fifo.Oldest()));
  fifo.Pop(&out);
  EXPECT_EQ(Text(&out), "frame0");
  // Pop with nullptr discards the oldest without copying it; both popped nodes go to the free
  // list, which gives FreeCount 2.
  fifo.Pop(nullptr);
  EXPECT_EQ(fifo.Count(), 1);
  EXPECT_EQ(fifo.FreeCount(), 2);
  CDataFrame source;
  Fill(&source, "again");
  source.dts = 7;
  // The new push reuses a free node (FreeCount goes from 2 to 1) and becomes the newest.
  fifo.Push(source);
  EXPECT_EQ(fifo.FreeCount(), 1);
  EXPECT_EQ(fifo.Newest()->dts, 7);
}

TEST(DataFrameTest, ConsumeDropsTheFront) {
  struct Case {
    int n;
    const char* left;
  };
  // Consume drops n bytes from the front; an n past the length (9 of 6) leaves the frame empty
  // instead of failing.
  for (const Case& c : {Case{0, "abcdef"}, Case{2, "cdef"}, Case{6, ""}, Case{9, ""}}) {
    SCOPED_TRACE(c.n);
    CDataFrame frame;
    Fill(&frame, "abcdef");
    frame.Consume(c.n);
    EXPECT_EQ(Text(&frame), c.left);
  }
}

}  // namespace
}  // namespace AVE
