/*
 * Routes log lines to two kinds of logger. The SDK instances' queued loggers are published once
 * into lock-free slots by RegisterSdkLogger. The connection library's logger sits in a
 * mutex-guarded shared_ptr that SetQCLogger may replace at any time. Each writer copies the
 * current handle and drops the line when none is installed; the tag builders turn null C strings
 * into empty tags.
 */
#include "base/log/log_writer.h"

#include <atomic>
#include <mutex>

#include "base/common/qlogger/log_context.h"
#include "base/common/qlogger/logbuffer.h"
#include "base/common/qlogger/logger.h"

namespace {

// The connection library's logger handle; copied and replaced under its lock.
struct QCLoggerHandle {
  std::mutex mutex;
  std::shared_ptr<qlogger::logger> logger;
};

QCLoggerHandle& QCHandle() {
  // Never deleted, so writers running during static destruction still find a valid mutex.
  static auto* handle = new QCLoggerHandle;
  return *handle;
}

// Set once per instance and never replaced: writers copy the handle without
// a lock.
std::atomic<const std::shared_ptr<qlogger::queued_logger>*> g_sdk_loggers[3];

inline std::string Tag(const char* text) { return text != nullptr ? std::string(text) : ""; }

void WriteTo(int instance, const LogTags& tags, int level, const char* module, int line,
             const std::string& message) {
  std::shared_ptr<qlogger::queued_logger> logger = GetSdkLogger(instance);
  // A copied shared_ptr keeps the logger alive for this call, even if the instance's logger were
  // released elsewhere.
  if (logger) logger->Log(tags, level, module, line, message);
}

const LogTags& EmptyTags() {
  // One shared empty tag list for every untagged writer, never destroyed.
  static const LogTags* empty = new LogTags();
  return *empty;
}

}  // namespace

void WriteSdkLog(const LogTags& tags, int level, const char* module, int line,
                 const std::string& message) {
  WriteTo(1, tags, level, module, line, message);
}

void WriteSdkLogNoTag(int level, const char* module, int line, const std::string& message) {
  WriteTo(1, EmptyTags(), level, module, line, message);
}

void WriteSdkLogThrottled(const char* key, const LogTags& tags, int level, const char* module,
                          int line, const std::string& message) {
  std::shared_ptr<qlogger::queued_logger> logger = GetSdkLogger(1);
  // A null key becomes the empty key, so all such lines share one throttle key.
  if (logger) logger->LogThrottled(Tag(key), tags, level, module, line, message);
}

void WriteVerboseLog(const LogTags& tags, int level, const char* module, int line,
                     const std::string& message) {
  WriteTo(2, tags, level, module, line, message);
}

void WriteVerboseLogNoTag(int level, const char* module, int line, const std::string& message) {
  WriteTo(2, EmptyTags(), level, module, line, message);
}

void QCWriteLog(LogTags tags, int level, const char* module, int line, const std::string& message) {
  std::shared_ptr<qlogger::logger> logger = GetQCLogger();
  // The handle is copied under the lock and logged outside it, so a slow Log never blocks
  // SetQCLogger.
  if (logger) logger->Log(tags, level, module, line, message);
}

void WriteBufferedLog(const std::shared_ptr<qlogger::logbuffer>& buffer, LogTags tags, int level,
                      const char* module, int line, const std::string& message) {
  if (buffer) buffer->Log(tags, level, module, line, message);
}

LogTags MakeLogTags(const char* t1) { return LogTags{Tag(t1)}; }

LogTags MakeLogTags2(const char* t1, const char* t2) { return LogTags{Tag(t1), Tag(t2)}; }

LogTags MakeLogTags3(const char* t1, const char* t2, const char* t3) {
  return LogTags{Tag(t1), Tag(t2), Tag(t3)};
}

LogTags MakeLogTagsWithString(const char* tag, const std::string& value) {
  return LogTags{Tag(tag), value};
}

LogTags MakeLogTagsWithNumber(const char* tag, uint32_t n) {
  return LogTags{Tag(tag), std::to_string(n)};
}

LogTags GetDefaultLogTags() { return EmptyTags(); }

std::string GetThreadLogContext() { return qlogger::GetThreadLogContext(); }

void SetThreadLogContextProvider(std::function<std::string()> provider) {
  qlogger::SetThreadLogContextProvider(std::move(provider));
}

void ReportLoggerError(const std::string& text) { qlogger::ReportLoggerError(text); }

void RegisterSdkLogger(int instance, std::shared_ptr<qlogger::queued_logger> logger) {
  if ((instance != 1 && instance != 2) || !logger) return;
  auto* handle = new std::shared_ptr<qlogger::queued_logger>(std::move(logger));
  const std::shared_ptr<qlogger::queued_logger>* expected = nullptr;
  // Only the first registration per instance wins; a later logger is discarded and its new handle
  // deleted, while the stored handle is never freed.
  if (!g_sdk_loggers[instance].compare_exchange_strong(expected, handle,
                                                       std::memory_order_acq_rel)) {
    delete handle;
  }
}

std::shared_ptr<qlogger::queued_logger> GetSdkLogger(int instance) {
  if (instance != 1 && instance != 2) return nullptr;
  const auto* handle = g_sdk_loggers[instance].load(std::memory_order_acquire);
  return handle != nullptr ? *handle : nullptr;
}

std::shared_ptr<qlogger::logger> GetQCLogger() {
  QCLoggerHandle& handle = QCHandle();
  std::lock_guard<std::mutex> lock(handle.mutex);
  return handle.logger;
}

void SetQCLogger(std::shared_ptr<qlogger::logger> logger) {
  QCLoggerHandle& handle = QCHandle();
  std::shared_ptr<qlogger::logger> old;
  {
    std::lock_guard<std::mutex> lock(handle.mutex);
    // Moving the old handle out lets its destruction happen after the lock is released.
    old = std::move(handle.logger);
    handle.logger = std::move(logger);
  }
  // The old logger, if this was its last handle, is released outside the lock.
}
