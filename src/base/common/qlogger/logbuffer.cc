/*
 * Keeps records in a ring of n + 1 slots with one slot always left empty, so head_ == tail_ means
 * empty and the ring holds at most n. A write into a full ring drops the oldest record and counts
 * it in overruns_.
 */
#include "base/common/qlogger/logbuffer.h"

namespace qlogger {

logbuffer::logbuffer(size_t n) : ring_size_(n + 1) {}

logbuffer::~logbuffer() = default;

void logbuffer::Log(const LogTags& tags, int level, const char* module, int line,
                    std::string_view text) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (ring_size_ <= 1) return;  // a buffer for 0 records keeps nothing
  // Slots come into being as they are first written: a buffer that is
  // cleared after a few records never builds or resets the whole ring.
  if (tail_ == slots_.size()) slots_.emplace_back();
  stored_record& slot = slots_[tail_];
  slot.record.level = level;
  slot.record.wall_time = WallTimeNow();
  slot.record.steady_time = SteadyTimeNow();
  slot.record.thread_id = CurrentThreadId();
  slot.record.tags = tags;
  slot.record.source_file = __FILE__;
  slot.record.line = line;
  slot.record.module = module != nullptr ? module : "";
  slot.record.text = {};
  slot.record.raw = 0;
  slot.text.assign(text.data(), text.size());
  // Worked case n = 2 (a ring of 3): the third write moves tail_ from 2 to 0, meeting head_, so
  // head_ becomes 1 and the oldest record is lost.
  tail_ = (tail_ + 1) % ring_size_;
  if (tail_ == head_) {
    head_ = (head_ + 1) % ring_size_;
    ++overruns_;
  }
}

void logbuffer::Clear() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  ClearLocked();
}

void logbuffer::ClearLocked() {
  head_ = tail_ = overruns_ = 0;
  slots_.clear();
}

std::vector<stored_record> logbuffer::Take(size_t count) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  const size_t n = ring_size_;
  const size_t stored = (tail_ + n - head_) % n;
  // Starting at stored - k keeps the newest k records: with 5 stored and count 2, indexes 3 and 4
  // are taken.
  const size_t k = (count > 0 && count <= stored) ? count : stored;
  std::vector<stored_record> out;
  out.reserve(k);
  for (size_t i = stored - k; i < stored; ++i) out.push_back(std::move(slots_[(head_ + i) % n]));
  ClearLocked();
  return out;
}

std::shared_ptr<logbuffer> CreateLogBuffer(size_t n) { return std::make_shared<logbuffer>(n); }

}  // namespace qlogger
