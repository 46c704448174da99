// The QUIC client library's own process-wide log: a minimum level, an item
// mask (process id, thread id, time stamp) and an optional callback that
// receives every finished line. Without a callback, lines go to standard
// error. Any thread may log; the settings are atomics, meant to be set before
// contexts are in use.
#pragma once

#include <cstdint>
#include <ctime>
#include <sstream>
#include <string>
#include <string_view>

namespace quic {

// Levels: negative numbers are verbose levels (-1 prints as VERBOSE1).
enum QuicLogLevel : int {
  QUIC_LOG_VERBOSE1 = -1,
  QUIC_LOG_INFO = 0,
  QUIC_LOG_WARNING = 1,
  QUIC_LOG_ERROR = 2,
  QUIC_LOG_FATAL = 3,  // failed consistency checks; never stops the process
};

// Item bits of SetQuicLogItems.
inline constexpr uint32_t kQuicLogItemProcessId = 1u << 0;
inline constexpr uint32_t kQuicLogItemThreadId = 1u << 1;
inline constexpr uint32_t kQuicLogItemTimeStamp = 1u << 2;

using QuicLogCallback = void (*)(int level, const char* line);

// Stores the smaller of `level` and 3; negative values enable verbose output.
void SetQuicLogLevel(int level);
void SetQuicLogItems(uint32_t items);
void SetQuicLogCallback(QuicLogCallback callback);
int GetQuicLogLevel();
bool QuicLogEnabled(int level);

// Builds one line: "[" pid ":" tid ":" MMDD/HHMMSS.mmm ":" LEVEL "] " message
// "\n", each prefix item only when its bit is set.
std::string FormatQuicLogLine(int level, std::string_view message, uint32_t items, long pid,
                              long tid, const std::tm& local_time, int millis);

// Formats `message` with the current settings and hands it to the callback
// or standard error. Does not filter by level.
void EmitQuicLog(int level, std::string_view message);

// Collects one message and emits it when destroyed.
class QuicLogMessage {
 public:
  explicit QuicLogMessage(int level) : level_(level) {}
  ~QuicLogMessage();
  QuicLogMessage(const QuicLogMessage&) = delete;
  QuicLogMessage& operator=(const QuicLogMessage&) = delete;
  std::ostream& stream() { return stream_; }

 private:
  int level_;
  std::ostringstream stream_;
};

struct QuicLogVoidify {
  void operator&(std::ostream&) {}
};

}  // namespace quic

#define QLOG_IS_ON(severity) ::quic::QuicLogEnabled(::quic::QUIC_LOG_##severity)
#define QLOG(severity)  \
  !QLOG_IS_ON(severity) \
      ? (void)0         \
      : ::quic::QuicLogVoidify() & ::quic::QuicLogMessage(::quic::QUIC_LOG_##severity).stream()
// A failed consistency check logs "Check failed: <condition>. <message>" at
// FATAL and processing continues.
#define QLOG_CHECK(condition)                                                              \
  (condition) || !QLOG_IS_ON(FATAL)                                                        \
      ? (void)0                                                                            \
      : ::quic::QuicLogVoidify() & ::quic::QuicLogMessage(::quic::QUIC_LOG_FATAL).stream() \
                                       << "Check failed: " #condition ". "
