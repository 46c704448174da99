/*
 * Implements the logger's bounded queue. Producers fill the tail slot through Post, and workers
 * copy up to 64 entries out under the lock, then hand them to their owning logger without holding
 * it. A barrier entry fulfils a promise so a caller can wait for earlier entries, and each
 * terminate entry stops one worker.
 */
#include "base/common/qlogger/worker_queue.h"

#include <algorithm>
#include <chrono>
#include <exception>

#include "base/common/qlogger/log_context.h"
#include "base/common/qlogger/logger.h"

namespace qlogger {
namespace {

// Entries a worker takes out of the ring under one lock.
constexpr size_t kBatch = 64;

}  // namespace

// The text is copied into this entry's own buffer and record.text is repointed to it, because the
// slot's buffer is reused by the next post once head moves. Tags, thread context and file name are
// swapped so both sides keep their allocations.
void queue_entry::TakeFrom(queue_entry& other) {
  log_record& to = record;
  log_record& from = other.record;
  to.level = from.level;
  to.wall_time = from.wall_time;
  to.steady_time = from.steady_time;
  to.thread_id = from.thread_id;
  to.tags.swap(from.tags);
  to.source_file = from.source_file;
  to.line = from.line;
  to.module = from.module;
  to.raw = from.raw;
  to.thread_context.swap(from.thread_context);
  to.logger_start = from.logger_start;
  text.clear();
  text.append(other.text.data(), other.text.data() + other.text.size());
  to.text = std::string_view(text.data(), text.size());
  kind = other.kind;
  owner = other.owner;
  file_name.swap(other.file_name);
  max_size = other.max_size;
  max_files = other.max_files;
  barrier = other.barrier;
}

// Workers start last: workers_ is the last member, so the ring, lock and condition variables they
// use already exist.
worker_queue::worker_queue(size_t capacity, size_t threads) : slots_(capacity + 1) {
  threads = std::clamp<size_t>(threads, 1, 1000);
  workers_.reserve(threads);
  for (size_t i = 0; i < threads; ++i) workers_.emplace_back([this] { WorkerLoop(); });
}

worker_queue::~worker_queue() {
  for (size_t i = 0; i < workers_.size(); ++i) {
    Post(kPolicyBlock, [](queue_entry& slot) {
      slot.kind = LogRecordKind::kTerminate;
      slot.owner = nullptr;
    });
  }
  for (std::thread& worker : workers_) {
    try {
      worker.join();
    } catch (const std::exception& e) {
      ReportLoggerError(e.what());
      worker.detach();
    } catch (...) {
      ReportLoggerError("Unknown exception in logger");
      worker.detach();
    }
  }
}

size_t worker_queue::OverrunCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  return overruns_;
}

size_t worker_queue::Size() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Example: with 5 slots, head 3 and tail 1 give (1 + 5 - 3) % 5 = 3 entries, in slots 3, 4 and
  // 0.
  return (tail_ + slots_.size() - head_) % slots_.size();
}

void worker_queue::WorkerLoop() {
  std::vector<queue_entry> batch(kBatch);
  for (;;) {
    size_t taken = 0;
    bool notify_producers = false;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      // A timed-out wait simply re-checks the ring. A producer sees waiting_workers_ raised under
      // the same lock, so it notifies and no wake-up is lost.
      while (head_ == tail_) {
        ++waiting_workers_;
        not_empty_.wait_for(lock, std::chrono::seconds(10));
        --waiting_workers_;
      }
      // Take up to a batch; a terminate entry ends the batch so that each
      // worker takes exactly one.
      while (head_ != tail_ && taken < kBatch) {
        queue_entry& slot = slots_[head_];
        batch[taken].TakeFrom(slot);
        head_ = Next(head_);
        if (batch[taken++].kind == LogRecordKind::kTerminate) break;
      }
      notify_producers = waiting_producers_ > 0;
    }
    // Producers are woken only after the lock is released, and only when one is blocked on a full
    // ring.
    if (notify_producers) not_full_.notify_all();

    for (size_t i = 0; i < taken; ++i) {
      queue_entry& entry = batch[i];
      if (entry.kind == LogRecordKind::kTerminate) return;
      if (entry.kind == LogRecordKind::kBarrier) {
        entry.barrier->set_value();
        continue;
      }
      if (entry.owner != nullptr) entry.owner->HandleEntry(entry);
    }
  }
}

}  // namespace qlogger
