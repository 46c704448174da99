#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/common/qlogger/log_record.h"
#include "base/common/qlogger/sink.h"
#include "base/common/qlogger/worker_queue.h"

namespace qlogger {

class logbuffer;

// Turns one write into one record for each of its sinks. The sink list is
// fixed at creation. Any thread may call every operation; none throws towards
// the caller (sink failures go to ReportLoggerError).
class logger {
 public:
  explicit logger(std::vector<std::shared_ptr<sink>> sinks);
  logger(const logger&) = delete;
  logger& operator=(const logger&) = delete;

  virtual void SetLevel(int level);
  // Base: stores the text as every sink's header-info text.
  virtual void SetHeaderInfo(std::string text);
  virtual void SetScrambleKey(std::string key);
  virtual void SetThrottleIntervalMs(int64_t interval_ms);
  // The rotating file sink calls it before each rotation.
  virtual void SetSinkCallback(std::function<void()> callback);
  virtual int GetLevel() const;
  virtual void Log(const LogTags& tags, int level, const char* module, int line,
                   std::string_view text);
  // A line without tags and source that file, console and debugger sinks
  // print without the prefix.
  virtual void LogRaw(int level, std::string_view text);
  // Writes the line (with the extra tag "*") only when more than the throttle
  // interval has passed since the key's last written line.
  virtual void LogThrottled(const std::string& key, const LogTags& tags, int level,
                            const char* module, int line, std::string_view text);
  // Writes the newest count records of the buffer (all for 0), oldest first,
  // and empties the buffer. The logger's level is not tested.
  virtual void ReplayBuffered(const std::shared_ptr<logbuffer>& buffer, size_t count);
  virtual void Flush();
  virtual void SetFlushLevel(int level);
  virtual int GetFlushLevel() const;
  virtual void SetFileName(std::string name) = 0;
  virtual void SetFileLimits(uint64_t max_size, uint64_t max_files) = 0;
  virtual ~logger();

  int64_t start_time() const { return start_time_; }
  const std::string& start_text() const { return start_text_; }
  const std::vector<std::shared_ptr<sink>>& sinks() const { return sinks_; }

  // The synchronous sink step: each sink at or below the record's level gets
  // it, then the sinks are flushed when the record reaches the flush level.
  void SinkNow(log_record& record);
  // Runs one worker-queue entry (on the worker thread).
  void HandleEntry(queue_entry& entry);

 protected:
  virtual void SinkIt(log_record& record);
  // SinkIt of a record whose tags are still the caller's list (saves a copy).
  virtual void SinkItWithTags(log_record& record, const LogTags& tags);
  virtual void FlushSinks();
  void FlushSinksNow();
  void MakeRecord(log_record& record, int level, const char* module, int line,
                  std::string_view text) const;

 private:
  std::mutex throttle_mutex_;
  std::map<std::string, int64_t, std::less<>> throttle_table_;
  std::atomic<int64_t> throttle_interval_ms_{500};
  std::vector<std::shared_ptr<sink>> sinks_;
  std::atomic<int> level_{level::kInfo};
  std::atomic<int> flush_level_{level::kOff};
  int64_t start_time_;
  std::string start_text_;
};

// The logger the SDK uses: writers only build the record and post it; one
// worker thread renders and writes, in posting order.
class queued_logger : public logger {
 public:
  // Posts the "begin" line.
  queued_logger(std::vector<std::shared_ptr<sink>> sinks, std::shared_ptr<worker_queue> queue,
                int overflow_policy);
  // Also posts the header-info line.
  void SetHeaderInfo(std::string text) override;
  // Applied by the worker after the lines posted before.
  void SetFileName(std::string name) override;
  void SetFileLimits(uint64_t max_size, uint64_t max_files) override;
  // Waits until the worker has written every line posted before.
  ~queued_logger() override;

 protected:
  void SinkIt(log_record& record) override;
  void SinkItWithTags(log_record& record, const LogTags& tags) override;
  void FlushSinks() override;

 private:
  void PostRecord(const log_record& record, const LogTags& tags, int policy);
  void PostHeaderLine(const char* what, const std::string& suffix);

  int overflow_policy_;
  std::shared_ptr<worker_queue> queue_;
};

inline constexpr size_t kDefaultQueueSize = 8192;

// A queued logger over the sinks (in this order; empty handles are left out)
// with its own queue of 8192 entries, one worker and the blocking policy.
// Reports "nullptr @ multi_sink" and returns an empty handle on failure.
std::shared_ptr<queued_logger> CreateMultiSinkLogger(std::vector<std::shared_ptr<sink>> sinks);

}  // namespace qlogger
