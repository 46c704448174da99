/*
 * Recycles audio frames between a producer and a consumer: frames go from the free list to the
 * producer, into the queue, to the consumer and back to the free list, with allocated_,
 * free_count_, queued_ and stolen_ counting them. The free list and the queue have separate locks,
 * and GetFreeFrame drops the free-list lock before taking the queue lock to steal. CDataFrameFifo
 * keeps a free list of nodes so that popped frames are reused by later pushes.
 */
#include "comp/audio/frame_queue.h"

#include <new>

namespace AVE {

namespace {

CDataFrame* AsFrame(GenericQueue::CNodeBase* node) { return static_cast<CDataFrame*>(node); }

}  // namespace

CFrameQueue::CFrameQueue() = default;

CFrameQueue::~CFrameQueue() {
  while (GenericQueue::CNodeBase* node = queue_.PopFront()) DeleteFrame(AsFrame(node));
  while (GenericQueue::CNodeBase* node = free_.PopFront()) DeleteFrame(AsFrame(node));
}

// The caller counts the new frame in allocated_; a frame whose reserve fails is deleted here
// without being counted.
CDataFrame* CFrameQueue::NewFrame() {
  auto* frame = new (std::nothrow) CDataFrame();
  if (frame == nullptr) return nullptr;
  if (frame_size_ > 0 && frame->Reserve(frame_size_) != 0) {
    delete frame;
    return nullptr;
  }
  return frame;
}

void CFrameQueue::DeleteFrame(CDataFrame* frame) {
  delete frame;
  // Every deleted frame leaves the allocated count, so frames dropped by ReleaseFrame at the free
  // limit let GetFreeFrame allocate again.
  allocated_.fetch_sub(1, std::memory_order_relaxed);
}

int CFrameQueue::Init(int frame_size, int count, int free_limit, int alloc_limit, bool steal) {
  frame_size_ = frame_size < 0 ? 0 : frame_size;
  initial_count_ = count <= 0 ? 1 : count;
  free_limit_ = free_limit;
  alloc_limit_ = alloc_limit;
  steal_ = steal;
  stolen_ = 0;
  int result = 0;
  // Example: on a fresh queue Init(960, 4, ...) makes four frames; a later Init with a count at or
  // below allocated_ makes none and frees none.
  while (allocated_.load(std::memory_order_relaxed) < initial_count_) {
    CDataFrame* frame = NewFrame();
    if (frame == nullptr) {
      result = -1;
      break;
    }
    allocated_.fetch_add(1, std::memory_order_relaxed);
    free_.PushFront(frame);
    free_count_.fetch_add(1, std::memory_order_relaxed);
  }
  return result;
}

CDataFrame* CFrameQueue::GetFreeFrame() {
  CDataFrame* frame = nullptr;
  {
    CAutoLock lock(&free_lock_);
    if (!free_.Empty()) {
      frame = AsFrame(free_.PopFront());
      free_count_.fetch_sub(1, std::memory_order_relaxed);
    } else if (alloc_limit_ < 0 || allocated_.load(std::memory_order_relaxed) < alloc_limit_) {
      frame = NewFrame();
      if (frame != nullptr) allocated_.fetch_add(1, std::memory_order_relaxed);
    }
  }
  // Stealing reuses the oldest unconsumed frame so the producer can continue; stolen_ counts how
  // many times this happened.
  if (frame == nullptr) {
    if (!steal_) return nullptr;
    CAutoLock lock(&queue_lock_);
    if (queue_.Empty()) return nullptr;
    frame = AsFrame(queue_.PopFront());
    queued_.fetch_sub(1, std::memory_order_relaxed);
    stolen_.fetch_add(1, std::memory_order_relaxed);
  }
  frame->length[0] = 0;
  frame->flags = 0;
  return frame;
}

int CFrameQueue::ReleaseFrame(CDataFrame* frame) {
  if (frame == nullptr) return -1;
  CAutoLock lock(&free_lock_);
  // Example: with free_limit 2 and two frames already free, a third release deletes the frame and
  // lowers allocated_.
  if (free_limit_ < 0 || free_count_.load(std::memory_order_relaxed) < free_limit_) {
    free_.PushFront(frame);
    free_count_.fetch_add(1, std::memory_order_relaxed);
  } else {
    DeleteFrame(frame);
  }
  return 0;
}

int CFrameQueue::Push(CDataFrame* frame) {
  if (frame == nullptr) return -1;
  CAutoLock lock(&queue_lock_);
  queue_.PushBack(frame);
  queued_.fetch_add(1, std::memory_order_relaxed);
  return 0;
}

CDataFrame* CFrameQueue::Pop() {
  CAutoLock lock(&queue_lock_);
  CDataFrame* frame = AsFrame(queue_.PopFront());
  if (frame != nullptr) queued_.fetch_sub(1, std::memory_order_relaxed);
  return frame;
}

CDataFrame* CFrameQueue::Front() {
  CAutoLock lock(&queue_lock_);
  return AsFrame(queue_.Front());
}

void CFrameQueue::DropOldest() { ReleaseFrame(Pop()); }

int CFrameQueue::Flush() {
  stolen_ = 0;
  while (CDataFrame* frame = Pop()) ReleaseFrame(frame);
  return 0;
}

CDataFrameFifo::~CDataFrameFifo() {
  while (GenericQueue::CNodeBase* node = queue_.PopFront()) delete AsFrame(node);
  while (GenericQueue::CNodeBase* node = free_.PopFront()) delete AsFrame(node);
}

int CDataFrameFifo::Push(const CDataBufferImpl& source) {
  // A node from the free list is used before a new one is allocated; on copy failure the node goes
  // back to the free list, so the queue is unchanged.
  CDataFrame* frame = AsFrame(free_.PopFront());
  if (frame == nullptr) frame = new (std::nothrow) CDataFrame();
  if (frame == nullptr) return -1;
  if (frame->CopyFromBuffer(source) != 0) {
    free_.PushFront(frame);
    return -1;
  }
  queue_.PushBack(frame);
  return 0;
}

int CDataFrameFifo::Pop(CDataFrame* out) {
  CDataFrame* frame = AsFrame(queue_.PopFront());
  if (frame == nullptr) {
    if (out != nullptr) out->length[0] = 0;
    return 0;
  }
  if (out != nullptr) out->CopyFromBuffer(*frame);
  free_.PushFront(frame);
  return 0;
}

}  // namespace AVE
