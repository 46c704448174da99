#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/common/qlogger/log_record.h"

namespace qlogger {

// A record kept by a log buffer, with its own copy of the text.
struct stored_record {
  log_record record;  // record.text is empty; the text lives in text
  std::string text;
};

// Keeps the last n records (no level test) for a later replay into a logger
// (logger::ReplayBuffered). Any thread.
class logbuffer {
 public:
  explicit logbuffer(size_t n);
  logbuffer(const logbuffer&) = delete;
  logbuffer& operator=(const logbuffer&) = delete;

  virtual void Log(const LogTags& tags, int level, const char* module, int line,
                   std::string_view text);
  virtual void Clear();
  virtual ~logbuffer();

  // The newest count records (all stored ones when count is 0 or larger than
  // what is stored), oldest first; the buffer is emptied.
  std::vector<stored_record> Take(size_t count);

 private:
  void ClearLocked();

  std::recursive_mutex mutex_;
  const size_t ring_size_;            // n + 1 slots
  std::vector<stored_record> slots_;  // the slots written since the last clear

  size_t head_ = 0;
  size_t tail_ = 0;
  size_t overruns_ = 0;
};

std::shared_ptr<logbuffer> CreateLogBuffer(size_t n);

}  // namespace qlogger
