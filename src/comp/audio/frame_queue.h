// Queues of audio frames (CDataFrame, comp/core/data_buffer.h).
// - CFrameQueue: a first-in first-out queue of frames with its own free
//   list, an allocation limit and a free-list limit. A producer takes an
//   empty frame (GetFreeFrame), fills it and pushes it; the consumer pops it
//   and gives it back (ReleaseFrame). When nothing is free and the limit is
//   reached, the oldest queued frame may be taken back ("stolen").
// - CDataFrameFifo: an unlocked first-in first-out list of copies of data
//   buffers, with a free list of nodes; its owner bounds and serialises it.
//
// Thread rules: CFrameQueue may be used by a producer and a consumer at once
// (the free list and the queue each have their own lock, and no operation
// holds both); Init takes no lock and runs before the queue is shared; Count
// may be read from any thread. CDataFrameFifo has no lock.
#ifndef VEXO_COMP_AUDIO_FRAME_QUEUE_H_
#define VEXO_COMP_AUDIO_FRAME_QUEUE_H_

#include <atomic>

#include "comp/core/data_buffer.h"
#include "comp/core/obj_pool.h"
#include "comp/core/ref_obj.h"

namespace AVE {

class CFrameQueue {
 public:
  // Empty; no allocation limit, no free-list limit, initial frame size 0,
  // initial count 1, stealing allowed.
  CFrameQueue();
  // Deletes every frame of both lists. Frames handed out and not returned
  // belong to their holder.
  ~CFrameQueue();
  CFrameQueue(const CFrameQueue&) = delete;
  CFrameQueue& operator=(const CFrameQueue&) = delete;

  // Stores the settings (a negative frame size becomes 0, a count of 0 or
  // less becomes 1; negative limits mean none), clears the stolen count and
  // allocates frames onto the free list until `count` are allocated. -1 when
  // an allocation failed (the frames made stay on the free list).
  int Init(int frame_size, int count, int free_limit, int alloc_limit, bool steal);

  // An empty frame (length and flags 0): from the free list, else a new one
  // while under the allocation limit, else (stealing allowed) the oldest
  // queued frame; null when none can be had.
  CDataFrame* GetFreeFrame();
  // Back to the free list, or deleted when the free list is at its limit.
  // -1 for null.
  int ReleaseFrame(CDataFrame* frame);
  // Appends at the newest end. -1 for null.
  int Push(CDataFrame* frame);
  // Unlinks and returns the oldest queued frame; null when empty.
  CDataFrame* Pop();
  // The oldest queued frame, left queued; null when empty. Only the consumer
  // may use it, and only until it pops.
  CDataFrame* Front();
  // Pop and ReleaseFrame.
  void DropOldest();
  // Returns every queued frame to the free list; clears the stolen count.
  int Flush();
  int Count() const { return queued_.load(std::memory_order_relaxed); }

  int allocated() const { return allocated_.load(std::memory_order_relaxed); }
  int free_count() const { return free_count_.load(std::memory_order_relaxed); }
  int stolen() const { return stolen_.load(std::memory_order_relaxed); }

  // Pushes the frame it holds (if any) when the scope ends.
  class PushGuard {
   public:
    PushGuard(CFrameQueue* queue, CDataFrame* frame) : queue_(queue), frame_(frame) {}
    ~PushGuard() {
      if (frame_ != nullptr) queue_->Push(frame_);
    }
    PushGuard(const PushGuard&) = delete;
    PushGuard& operator=(const PushGuard&) = delete;
    CDataFrame* get() const { return frame_; }
    // Gives the frame up: nothing happens to it at the end of the scope.
    CDataFrame* Detach() {
      CDataFrame* frame = frame_;
      frame_ = nullptr;
      return frame;
    }

   private:
    CFrameQueue* queue_;
    CDataFrame* frame_;
  };

  // Returns the frame it holds (if any) to the free list when the scope ends.
  class ReleaseGuard {
   public:
    ReleaseGuard(CFrameQueue* queue, CDataFrame* frame) : queue_(queue), frame_(frame) {}
    ~ReleaseGuard() {
      if (frame_ != nullptr) queue_->ReleaseFrame(frame_);
    }
    ReleaseGuard(const ReleaseGuard&) = delete;
    ReleaseGuard& operator=(const ReleaseGuard&) = delete;
    CDataFrame* get() const { return frame_; }

   private:
    CFrameQueue* queue_;
    CDataFrame* frame_;
  };

 private:
  CDataFrame* NewFrame();
  void DeleteFrame(CDataFrame* frame);

  CCritSec free_lock_;
  CCritSec queue_lock_;
  GenericQueue::CNodeList free_;   // last in, first out
  GenericQueue::CNodeList queue_;  // first in, first out
  int alloc_limit_ = -1;
  int free_limit_ = -1;
  int frame_size_ = 0;
  int initial_count_ = 1;
  bool steal_ = true;
  std::atomic<int> allocated_{0};
  std::atomic<int> stolen_{0};
  std::atomic<int> queued_{0};
  std::atomic<int> free_count_{0};
};

class CDataFrameFifo {
 public:
  CDataFrameFifo() = default;
  ~CDataFrameFifo();
  CDataFrameFifo(const CDataFrameFifo&) = delete;
  CDataFrameFifo& operator=(const CDataFrameFifo&) = delete;

  // Appends a copy of the source's properties and plane-0 bytes. 0; -1 when
  // memory runs out (nothing appended).
  int Push(const CDataBufferImpl& source);
  // Removes the oldest frame, copying it into `out` when given; an empty
  // FIFO sets out's length to 0. 0.
  int Pop(CDataFrame* out);
  int Count() const { return queue_.Count(); }
  int FreeCount() const { return free_.Count(); }

  // Walking from the oldest: each frame links to its newer and its older
  // neighbour (null at the ends).
  CDataFrame* Oldest() const { return Frame(queue_.Front()); }
  CDataFrame* Newest() const { return Frame(queue_.Back()); }
  static CDataFrame* Newer(const CDataFrame* frame) { return Frame(frame->next); }
  static CDataFrame* Older(const CDataFrame* frame) { return Frame(frame->prev); }

 private:
  static CDataFrame* Frame(GenericQueue::CNodeBase* node) { return static_cast<CDataFrame*>(node); }

  GenericQueue::CNodeList queue_;
  GenericQueue::CNodeList free_;
};

}  // namespace AVE

#endif  // VEXO_COMP_AUDIO_FRAME_QUEUE_H_
