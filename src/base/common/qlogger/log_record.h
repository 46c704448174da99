#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qlogger {

// Tags printed in front of a message, each in its own brackets, in order.
using LogTags = std::vector<std::string>;

// Levels. Callers write 0 to 3; 4 and 5 serve as thresholds only.
namespace level {
inline constexpr int kDebug = 0;
inline constexpr int kInfo = 1;
inline constexpr int kWarn = 2;
inline constexpr int kError = 3;
inline constexpr int kCritical = 4;
inline constexpr int kOff = 5;
}  // namespace level

// One log line before it is rendered.
struct log_record {
  int32_t level = 0;
  int64_t wall_time = 0;    // system clock, 100 ns units since 1970-01-01 UTC
  int64_t steady_time = 0;  // monotonic clock, ns
  uint32_t thread_id = 0;   // operating-system id of the writing thread
  LogTags tags;
  const char* source_file = "";  // never printed
  int32_t line = 0;              // 0: no source given
  const char* module = "";       // static text, kept by reference
  std::string_view text;         // points at storage owned elsewhere
  uint8_t raw = 0;               // 1: file, console and debugger sinks print the text alone
  std::string thread_context;    // filled when the record is queued
  int64_t logger_start = 0;      // steady ns; filled when the record reaches the sinks
};

// Kinds of worker-queue entries.
enum class LogRecordKind : int32_t {
  kLog = 0,
  kFlush = 1,
  kTerminate = 2,
  kSetFileName = 3,
  kSetFileLimits = 4,
  // Internal: marks the point up to which the worker has handled a logger's
  // entries (used when a logger is destroyed while its queue lives on).
  kBarrier = 100,
};

// Clocks of the record fields, read from the logging library's clock.
int64_t WallTimeNow();    // 100 ns units since 1970-01-01 UTC
int64_t SteadyTimeNow();  // ns
// Pauses the calling thread for `ms` milliseconds of the library's clock
// (retries of file operations).
void SleepForMs(uint64_t ms);
// The calling thread's operating-system id, looked up once per thread.
uint32_t CurrentThreadId();

}  // namespace qlogger
