// The connection library's log front end, the one way its parts write their
// lines: the socket layer, the thread pool, the component centre, the network
// monitor and the connection helpers of base (cache store, JSON handle, URL
// utilities, root certificates). Each line goes, with its tag, level, module
// (a static text) and source line, to the connection library's logger or, for
// the component centre, to the SDK log. Tests may install a capture function
// that sees every line.
//
// Any thread may call every function; none fails towards the caller, and a
// line is dropped while no logger is installed (see QCWriteLog).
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

// Writes `text` to the connection library's logger with the tag list {tag}.
void ConnLog(int level, const char* module, const char* tag, int line, const std::string& text);
// The same with the text built by printf rules.
void ConnLogf(int level, const char* module, const char* tag, int line, const char* format, ...)
    __attribute__((format(printf, 5, 6)));
// To the SDK log instead of the connection library's logger.
void ConnSdkLogf(int level, const char* module, const char* tag, int line, const char* format, ...)
    __attribute__((format(printf, 5, 6)));

// One line as the front end received it.
struct ConnLogLine {
  int level;
  std::string module;
  std::string tag;
  std::string text;
};

// Installs (or, with an empty function, removes) a function that also sees
// every line, on the writing thread. For tests.
void SetConnLogCaptureForTest(std::function<void(const ConnLogLine&)> capture);

#endif  // VEXO_BASE_LOG_CONN_LOG_H_
