// The one way the connection-library helpers of the base library (cache
// store, JSON handle, URL utilities, root certificates) write their log lines:
// to the connection library's logger, with one tag.
#ifndef VEXO_BASE_LOG_CONN_LOG_H_
#define VEXO_BASE_LOG_CONN_LOG_H_

#include <functional>
#include <string>

// Log levels of the callers: 0 debug, 1 info, 2 warning, 3 error.
enum ConnLogLevel {
  kConnLogDebug = 0,
  kConnLogInfo = 1,
  kConnLogWarning = 2,
  kConnLogError = 3,
};

// Writes `text` with the tag list {tag}, `level`, `module` (a static text) and
// the caller's source `line`. Any thread may call it; it never fails towards
// the caller and the line is dropped while no logger is installed (see
// QCWriteLog).
void ConnLog(int level, const char* module, const char* tag, int line, const std::string& text);

// One line as ConnLog received it.
struct ConnLogLine {
  int level;
  std::string module;
  std::string tag;
  std::string text;
};

// Installs (or, with an empty function, removes) a function that also sees
// every ConnLog line, on the writing thread. For tests.
void SetConnLogCaptureForTest(std::function<void(const ConnLogLine&)> capture);

#endif  // VEXO_BASE_LOG_CONN_LOG_H_
