// The log front end: the free functions every part of the SDK writes its log
// through. They pick the logger (the main SDK log, the verbose log, the
// connection library's logger or a log buffer), and hand tags, level, module,
// source line and the finished message to it. The loggers are kept in a
// registry here that the log set-up (log_setup.h) fills; until it has
// registered a logger, writes to it are dropped.
//
// Every function may be called from any thread at any time; none fails
// towards its caller. Each writer holds a strong reference to its logger for
// the duration of the call and never changes the caller's tag list. The
// module text is kept by reference until the line is written: pass a static
// text. A line of 0 means "no source line".
#ifndef VEXO_BASE_LOG_LOG_WRITER_H_
#define VEXO_BASE_LOG_LOG_WRITER_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/common/qlogger/log_record.h"

// Declared only: most of the SDK includes this header, and the logger's own
// header brings {fmt} and the threading headers into every file that does.
// Code that calls a logger or a log buffer includes its header itself.
namespace qlogger {
class logger;
class logbuffer;
class queued_logger;
}  // namespace qlogger

// Ordered tags, each printed in its own brackets before the message.
using LogTags = qlogger::LogTags;

// Levels the callers use.
enum VexoLogLevel {
  kVexoLogDebug = 0,
  kVexoLogInfo = 1,
  kVexoLogWarning = 2,
  kVexoLogError = 3,
};

// The main SDK log (instance 1, scrambled files).
void WriteSdkLog(const LogTags& tags, int level, const char* module, int line,
                 const std::string& message);
void WriteSdkLogNoTag(int level, const char* module, int line, const std::string& message);
// Written only when more than the logger's throttle interval has passed since
// the last line written under the same key; a written line gets the tag "*".
void WriteSdkLogThrottled(const char* key, const LogTags& tags, int level, const char* module,
                          int line, const std::string& message);

// The verbose log (instance 2, plain files).
void WriteVerboseLog(const LogTags& tags, int level, const char* module, int line,
                     const std::string& message);
void WriteVerboseLogNoTag(int level, const char* module, int line, const std::string& message);

// The connection library's logger (the main log's logger once set up).
void QCWriteLog(LogTags tags, int level, const char* module, int line, const std::string& message);

// Into a log buffer, for a later replay (qlogger::logger::ReplayBuffered).
void WriteBufferedLog(const std::shared_ptr<qlogger::logbuffer>& buffer, LogTags tags, int level,
                      const char* module, int line, const std::string& message);

// Tag lists. C texts are copied; null or "" gives an empty tag.
LogTags MakeLogTags(const char* t1);
LogTags MakeLogTags2(const char* t1, const char* t2);
LogTags MakeLogTags3(const char* t1, const char* t2, const char* t3);
LogTags MakeLogTagsWithString(const char* tag, const std::string& value);
// The tag, then n in decimal.
LogTags MakeLogTagsWithNumber(const char* tag, uint32_t n);
// A copy of the process-wide default list (always empty).
LogTags GetDefaultLogTags();

// The calling thread's context text printed on its lines (see
// qlogger::GetThreadLogContext): asked from the provider until not empty.
std::string GetThreadLogContext();
void SetThreadLogContextProvider(std::function<std::string()> provider);

// Hands a logger error to the installed handler; dropped when none is set.
void ReportLoggerError(const std::string& text);

// The registry of the SDK's loggers: instance 1 (main log) and 2 (verbose
// log). Each is registered once by the log set-up and kept until the process
// ends; another registration for an instance is ignored.
void RegisterSdkLogger(int instance, std::shared_ptr<qlogger::queued_logger> logger);
std::shared_ptr<qlogger::queued_logger> GetSdkLogger(int instance);

// The connection library's logger handle; empty until the log set-up
// installs the main log's logger.
std::shared_ptr<qlogger::logger> GetQCLogger();
void SetQCLogger(std::shared_ptr<qlogger::logger> logger);

#endif  // VEXO_BASE_LOG_LOG_WRITER_H_
