#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/common/qlogger/line_formatter.h"
#include "base/common/qlogger/log_record.h"

namespace qlogger {

class logger;

// One slot of the worker queue: a record with its own copy of the text.
struct queue_entry {
  log_record record;
  line_buffer text;  // record.text points here once the entry is taken
  LogRecordKind kind = LogRecordKind::kLog;
  logger* owner = nullptr;  // the posting logger; it outlives its entries
  std::string file_name;    // kind kSetFileName
  uint64_t max_size = 0;    // kind kSetFileLimits
  uint64_t max_files = 0;
  std::promise<void>* barrier = nullptr;  // kind kBarrier

  // Moves other's content here, leaving other's storage for reuse.
  void TakeFrom(queue_entry& other);
};

// Overflow policies of Post.
inline constexpr int kPolicyBlock = 0;  // wait while the queue is full
// Any other value overwrites the oldest entry when the queue is full.

// A bounded ring of capacity + 1 slots (one always free) served by its worker
// threads. Entries are handed to their logger in posting order (with one
// worker). Any thread may post; the slots are allocated once at creation and
// their storage is reused, so posting a short line allocates nothing.
class worker_queue {
 public:
  // threads is clamped to 1..1000 (0 counts as 1).
  worker_queue(size_t capacity, size_t threads);
  // Posts one terminate entry per worker (blocking) and joins them; entries
  // posted before are still handled. Must not run on a worker thread.
  ~worker_queue();
  worker_queue(const worker_queue&) = delete;
  worker_queue& operator=(const worker_queue&) = delete;

  // Fills the slot at the tail under the queue lock with fill(queue_entry&).
  // With kPolicyBlock waits while the queue is full; otherwise the oldest
  // entry is overwritten and counted as an overrun.
  template <typename Fill>
  void Post(int policy, Fill&& fill) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (policy == kPolicyBlock) {
        while (Next(tail_) == head_) {
          ++waiting_producers_;
          not_full_.wait(lock);
          --waiting_producers_;
        }
      }
      fill(slots_[tail_]);
      tail_ = Next(tail_);
      if (tail_ == head_) {
        head_ = Next(head_);
        ++overruns_;
      }
      if (waiting_workers_ == 0) return;
    }
    not_empty_.notify_one();
  }

  size_t capacity() const { return slots_.size() - 1; }
  size_t OverrunCount();
  // Entries waiting (not yet taken by a worker).
  size_t Size();

 private:
  size_t Next(size_t i) const { return i + 1 == slots_.size() ? 0 : i + 1; }
  void WorkerLoop();

  std::mutex mutex_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::vector<queue_entry> slots_;
  size_t head_ = 0;
  size_t tail_ = 0;
  size_t overruns_ = 0;
  int waiting_producers_ = 0;
  int waiting_workers_ = 0;
  std::vector<std::thread> workers_;
};

}  // namespace qlogger
