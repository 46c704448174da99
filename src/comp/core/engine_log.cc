/*
 * Every entry point passes its variadic arguments to Dispatch, which reads the installed callback
 * once for each line. With a callback set, the line is formatted into a stack buffer and handed
 * over. Without one, the arguments go unformatted to DebugOutputLog, which formats them only when
 * debugger output is on. The callback pointer is the only shared state: it is published with
 * release and read with acquire. The QUIC bridge maps the library's level and passes the library's
 * text as a %s argument.
 */
#include "comp/core/engine_log.h"

#include <atomic>
#include <cstdio>
#include <string_view>

#include "base/common/qlogger/log_context.h"

namespace AVE {
namespace {

// Size of the stack buffer for one line, terminating zero included; both sinks use it.
constexpr int kLineBytes = 2048;

std::atomic<LogCallback> g_callback{nullptr};

// Formats into `line` (kLineBytes); returns the length kept (at most 2047).
size_t FormatLine(char* line, const char* format, va_list args) {
  const int n = std::vsnprintf(line, kLineBytes, format, args);
  // A negative result is a format error and leaves the buffer undefined, so the buffer is emptied.
  if (n < 0) {
    line[0] = '\0';
    return 0;
  }
  // vsnprintf returns the full length the line would have had. For example, a 3000-byte line gives
  // n = 3000 but only 2047 bytes and the zero were written, so 2047 is kept.
  return n < kLineBytes ? static_cast<size_t>(n) : kLineBytes - 1;
}

int Dispatch(int level, const char* format, va_list args) {
  if (format == nullptr) return 0;
  const LogCallback callback = g_callback.load(std::memory_order_acquire);
  // args is still unconsumed here, so the fallback formats it itself.
  if (callback == nullptr) return DebugOutputLog(level, format, args);
  char line[kLineBytes];
  FormatLine(line, format, args);
  callback(level, line);
  return 0;
}

}  // namespace

void SetLogCallback(LogCallback callback) { g_callback.store(callback, std::memory_order_release); }

int LogPrint(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int result = Dispatch(kLogDebug, format, args);
  va_end(args);
  return result;
}

int LogPrintLevel(int level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int result = Dispatch(level, format, args);
  va_end(args);
  return result;
}

int LogPrintAssert(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int result = Dispatch(kLogError, format, args);
  va_end(args);
  return result;
}

int QuicLevelToEngineLevel(int32_t quic_level) {
  switch (quic_level) {
    case 0:
      return kLogInfo;
    case 1:
      return kLogWarning;
    case 2:
    case 3:
      return kLogError;
    default:
      return kLogDebug;
  }
}

void QuicLogBridge(int32_t level, const char* text) {
  // The text is an argument and not the format, so a % in it prints as is; a null text becomes an
  // empty line.
  LogPrintLevel(QuicLevelToEngineLevel(level), "%s", text != nullptr ? text : "");
}

int DebugOutputLog(int level, const char* format, va_list args) {
  (void)level;
  // Checked before formatting, so disabled debugger output costs no vsnprintf call.
  if (format == nullptr || !qlogger::DebuggerOutputEnabled()) return 0;
  char line[kLineBytes];
  const size_t n = FormatLine(line, format, args);
  qlogger::WriteDebuggerOutput(std::string_view(line, n));
  return 0;
}

}  // namespace AVE
