// Log writing of the socket, thread-pool, component-centre and network-monitor
// code, in one place. Each call builds its text with printf rules and hands
// (tag, level, module, source line, text) to the SDK's log writers (the
// connection library's logger or the SDK log). Tests may install a capture
// function to see the exact lines.
#ifndef VEXO_BASE_LOG_NETIO_LOG_H_
#define VEXO_BASE_LOG_NETIO_LOG_H_

#include <cstdint>
#include <functional>
#include <string>

namespace vexo::netio {

// Levels of the SDK logs: 0 debug, 1 info, 2 warning, 3 error.
enum LogLevel { kLogDebug = 0, kLogInfo = 1, kLogWarning = 2, kLogError = 3 };

// Connection-library writer (thread pool, network monitor).
void QcLog(const char* tag, int level, const char* module, int line, const char* format, ...)
    __attribute__((format(printf, 5, 6)));
// SDK writer (component centre).
void SdkLog(const char* tag, int level, const char* module, int line, const char* format, ...)
    __attribute__((format(printf, 5, 6)));

struct CapturedLine {
  std::string tag;
  int level;
  std::string module;
  std::string text;
};
// Installs (or, with an empty function, removes) a function that sees every
// line written through QcLog and SdkLog, on the writing thread.
void SetLogCaptureForTest(std::function<void(const CapturedLine&)> capture);

// The process-wide sequence counter: interlocked, never 0.
uint32_t NextSeq();

}  // namespace vexo::netio

#endif  // VEXO_BASE_LOG_NETIO_LOG_H_
