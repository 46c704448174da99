/*
 * Keeps one process-wide engine log callback in an atomic, and formats each engine line into a
 * stack buffer before passing it on.
 */
#include "base/log/log_engine_bridge.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace AVE {
namespace {

std::atomic<LogCallback> g_callback{nullptr};

}  // namespace

void SetLogCallback(LogCallback callback) { g_callback.store(callback); }

void EngineLog(int level, const char* format, ...) {
  const LogCallback callback = g_callback.load();
  if (callback == nullptr || format == nullptr) return;
  char line[2048];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(line, sizeof(line), format, args);
  va_end(args);
  // A formatting error drops the line; a line longer than the buffer is still passed on, cut and
  // terminated by vsnprintf.
  if (n < 0) return;
  callback(level, line);
}

}  // namespace AVE
