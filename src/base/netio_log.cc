/*
 * Both log calls feed one optional capture callback, set by SetLogCaptureForTest. With none set, a
 * line is dropped before formatting, and the line number is never used.
 */
#include "base/netio_log.h"

#include <atomic>
#include <cstdarg>
#include <memory>
#include <mutex>

#include "base/format_string.h"

namespace vexo::netio {
namespace {

std::mutex g_capture_lock;
std::shared_ptr<std::function<void(const CapturedLine&)>> g_capture;

// The callback is copied under the lock and run outside it, so a concurrent replacement cannot
// destroy the one in use.
void Write(const char* tag, int level, const char* module, const char* format, va_list args) {
  std::shared_ptr<std::function<void(const CapturedLine&)>> capture;
  {
    std::lock_guard<std::mutex> guard(g_capture_lock);
    capture = g_capture;
  }
  if (!capture) return;
  CapturedLine line{tag, level, module, FormatStringV(format, args)};
  (*capture)(line);
}

}  // namespace

void QcLog(const char* tag, int level, const char* module, int line, const char* format, ...) {
  (void)line;
  va_list args;
  va_start(args, format);
  Write(tag, level, module, format, args);
  va_end(args);
}

void SdkLog(const char* tag, int level, const char* module, int line, const char* format, ...) {
  (void)line;
  va_list args;
  va_start(args, format);
  Write(tag, level, module, format, args);
  va_end(args);
}

void SetLogCaptureForTest(std::function<void(const CapturedLine&)> capture) {
  auto next = capture
                  ? std::make_shared<std::function<void(const CapturedLine&)>>(std::move(capture))
                  : nullptr;
  std::lock_guard<std::mutex> guard(g_capture_lock);
  g_capture = std::move(next);
}

// Counts from 1 and skips 0 on wrap: after 0xFFFFFFFF, the next call yields 1.
uint32_t NextSeq() {
  static std::atomic<uint32_t> counter{0};
  uint32_t v = counter.fetch_add(1) + 1;
  if (v == 0) v = counter.fetch_add(1) + 1;
  return v;
}

}  // namespace vexo::netio
