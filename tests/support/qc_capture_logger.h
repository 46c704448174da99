// Takes the connection library's logger slot (QCWriteLog) for its lifetime
// and keeps every line, with its tags, level and module, in order.
#ifndef VEXO_TESTS_SUPPORT_QC_CAPTURE_LOGGER_H_
#define VEXO_TESTS_SUPPORT_QC_CAPTURE_LOGGER_H_

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/common/qlogger/logger.h"
#include "base/log/log_writer.h"

namespace vexo::test {

// The destructor passes nullptr rather than any logger that was installed earlier.
class QCCaptureLogger {
 public:
  struct Line {
    LogTags tags;
    int level;
    std::string module;
    std::string text;
  };

  QCCaptureLogger() : logger_(std::make_shared<Logger>()) { SetQCLogger(logger_); }
  ~QCCaptureLogger() { SetQCLogger(nullptr); }
  QCCaptureLogger(const QCCaptureLogger&) = delete;
  QCCaptureLogger& operator=(const QCCaptureLogger&) = delete;

  // Returns a copy made under the mutex, so callers can iterate over it while logging goes on.
  std::vector<Line> Lines() const { return logger_->Lines(); }
  // Lines whose text contains `part`.
  int Count(std::string_view part) const {
    int n = 0;
    for (const Line& l : Lines()) n += l.text.find(part) != std::string::npos ? 1 : 0;
    return n;
  }
  void Clear() { logger_->Clear(); }

 private:
  class Logger : public qlogger::logger {
   public:
    Logger() : qlogger::logger({}) {}
    // A null module is stored as an empty string, and the source line number is dropped.
    void Log(const LogTags& tags, int level, const char* module, int,
             std::string_view text) override {
      std::lock_guard<std::mutex> guard(mutex_);
      lines_.push_back(Line{tags, level, module != nullptr ? module : "", std::string(text)});
    }
    // The file settings are no-ops, so nothing is written to disk.
    void SetFileName(std::string) override {}
    void SetFileLimits(uint64_t, uint64_t) override {}
    std::vector<Line> Lines() {
      std::lock_guard<std::mutex> guard(mutex_);
      return lines_;
    }
    void Clear() {
      std::lock_guard<std::mutex> guard(mutex_);
      lines_.clear();
    }

   private:
    std::mutex mutex_;
    std::vector<Line> lines_;
  };
  std::shared_ptr<Logger> logger_;
};

}  // namespace vexo::test

#endif  // VEXO_TESTS_SUPPORT_QC_CAPTURE_LOGGER_H_
