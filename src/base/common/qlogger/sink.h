#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "base/common/qlogger/line_formatter.h"
#include "base/common/qlogger/log_record.h"

namespace qlogger {

// Where rendered lines go. The logger core calls a sink only from its logger's
// worker thread and only for records at or above the sink's level; the
// setters may be called from any thread. Errors are thrown as qlogger_ex (or
// any std::exception) and caught by the logger core.
class sink {
 public:
  sink() = default;
  sink(const sink&) = delete;
  sink& operator=(const sink&) = delete;

  // Level below which records are not written (atomic: set from API threads
  // while the worker reads it).
  virtual void SetLevel(int level);
  virtual void SetScrambleKey(std::string key);
  // Called before each rotation by the rotating file sink; others drop it.
  virtual void SetCallback(std::function<void()> callback);
  virtual int GetLevel() const;
  virtual ~sink();
  // Takes the sink's lock and writes the record.
  virtual void Log(const log_record& record);
  // Takes the sink's lock and flushes the output.
  virtual void Flush();
  // Only the rotating file sink acts on these.
  virtual void SetFileName(std::string name);
  virtual void SetFileLimits(uint64_t max_size, uint64_t max_files);

  bool ShouldLog(int record_level) const {
    return record_level >= level_.load(std::memory_order_relaxed);
  }
  // The text the rotating file sink writes at the top of each new file.
  void SetHeaderInfo(std::string text);
  std::string GetHeaderInfo();
  std::string GetScrambleKey();

 protected:
  virtual void WriteRecord(const log_record& record) = 0;
  virtual void FlushOutput() = 0;

  // Renders the record; a raw record becomes its text and a line feed unless
  // full_for_raw is set.
  void Render(const log_record& record, line_buffer& out, bool full_for_raw = false);

  std::atomic<int> level_{0};
  std::string header_info_;   // guarded by mutex_
  std::string scramble_key_;  // guarded by mutex_
  line_formatter formatter_;  // used under mutex_
  std::mutex mutex_;
};

}  // namespace qlogger
