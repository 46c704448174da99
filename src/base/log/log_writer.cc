#include "base/log/log_writer.h"

#include <mutex>

#include "base/common/qlogger/log_context.h"
#include "base/common/qlogger/logbuffer.h"
#include "base/common/qlogger/logger.h"
#include "base/log/log_setup.h"

namespace {

// The connection library's logger handle; copied and replaced under its lock.
struct QCLoggerHandle {
  std::mutex mutex;
  std::shared_ptr<qlogger::logger> logger;
};

QCLoggerHandle& QCHandle() {
  static auto* handle = new QCLoggerHandle;
  return *handle;
}

inline std::string Tag(const char* text) { return text != nullptr ? std::string(text) : ""; }

void WriteTo(int instance, const LogTags& tags, int level, const char* module, int line,
             const std::string& message) {
  std::shared_ptr<qlogger::queued_logger> logger = VexoLog::GetLogger(instance);
  if (logger) logger->Log(tags, level, module, line, message);
}

const LogTags& EmptyTags() {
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
  std::shared_ptr<qlogger::queued_logger> logger = VexoLog::GetLogger(1);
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
    old = std::move(handle.logger);
    handle.logger = std::move(logger);
  }
  // The old logger, if this was its last handle, is released outside the lock.
}
