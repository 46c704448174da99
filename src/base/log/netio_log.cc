/*
 * Formats each line with printf rules and sends it either to the connection library's writer
 * (QcLog) or to the SDK writer (SdkLog), after first handing a copy to the test capture function
 * when one is installed. The capture function sits in a shared_ptr that is swapped under a mutex.
 * A writer copies that pointer under the lock and calls it outside the lock, so a capture replaced
 * at the same moment stays alive until the call that took it returns.
 */
#include "base/log/netio_log.h"

#include <cstdarg>
#include <memory>
#include <mutex>

#include "base/log/log_writer.h"
#include "base/net/conn_utility.h"
#include "base/strings/format_string.h"

namespace vexo::netio {
namespace {

std::mutex g_capture_lock;
std::shared_ptr<std::function<void(const CapturedLine&)>> g_capture;

enum class Writer { kQc, kSdk };

void Write(Writer writer, const char* tag, int level, const char* module, int line,
           const char* format, va_list args) {
  // args comes from the caller's va_start and is consumed by this single formatting pass; it is
  // not read again.
  std::string text = FormatStringV(format, args);
  std::shared_ptr<std::function<void(const CapturedLine&)>> capture;
  {
    std::lock_guard<std::mutex> guard(g_capture_lock);
    // Only the pointer copy happens under the lock, so a slow capture function never blocks other
    // writers or SetLogCaptureForTest.
    capture = g_capture;
  }
  // The capture sees the formatted text before the logger does, and it sees the line even when no
  // logger is registered yet.
  if (capture) (*capture)(CapturedLine{tag, level, module, text});
  if (writer == Writer::kQc) {
    QCWriteLog(MakeLogTags(tag), level, module, line, text);
  } else {
    WriteSdkLog(MakeLogTags(tag), level, module, line, text);
  }
}

}  // namespace

void QcLog(const char* tag, int level, const char* module, int line, const char* format, ...) {
  va_list args;
  va_start(args, format);
  Write(Writer::kQc, tag, level, module, line, format, args);
  va_end(args);
}

void SdkLog(const char* tag, int level, const char* module, int line, const char* format, ...) {
  va_list args;
  va_start(args, format);
  Write(Writer::kSdk, tag, level, module, line, format, args);
  va_end(args);
}

void SetLogCaptureForTest(std::function<void(const CapturedLine&)> capture) {
  // An empty function stores null, which makes Write skip the capture; the allocation happens
  // before the lock is taken.
  auto next = capture
                  ? std::make_shared<std::function<void(const CapturedLine&)>>(std::move(capture))
                  : nullptr;
  std::lock_guard<std::mutex> guard(g_capture_lock);
  g_capture = std::move(next);
}

// Forwards to the connection library's counter, so netio and QCUtility draw from one sequence.
uint32_t NextSeq() { return QCUtility::NextSeq(); }

}  // namespace vexo::netio
