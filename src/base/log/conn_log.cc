/*
 * Routes every connection log line through Write: ConnLog takes finished text, ConnLogf and
 * ConnSdkLogf format first, and Write hands the text to QCWriteLog or WriteSdkLog and then to the
 * test capture, if one is set.
 */
#include "base/log/conn_log.h"

#include <cstdarg>
#include <memory>
#include <mutex>

#include "base/log/log_writer.h"
#include "base/strings/format_string.h"

namespace {

using Capture = std::function<void(const ConnLogLine&)>;

std::mutex g_capture_lock;
std::shared_ptr<Capture> g_capture;

enum class Writer { kConn, kSdk };

void Write(Writer writer, int level, const char* module, const char* tag, int line,
           const std::string& text) {
  if (writer == Writer::kConn) {
    QCWriteLog(MakeLogTags(tag), level, module, line, text);
  } else {
    WriteSdkLog(MakeLogTags(tag), level, module, line, text);
  }
  std::shared_ptr<Capture> capture;
  {
    std::lock_guard<std::mutex> guard(g_capture_lock);
    // The capture pointer is copied under the lock and called outside it, so replacing the capture
    // while a line is being delivered does not destroy the function still running.
    capture = g_capture;
  }
  // The capture sees a null tag as an empty text, while the writers above received the tag as
  // given.
  if (capture) (*capture)(ConnLogLine{level, module, tag != nullptr ? tag : "", text});
}

}  // namespace

void ConnLog(int level, const char* module, const char* tag, int line, const std::string& text) {
  Write(Writer::kConn, level, module, tag, line, text);
}

void ConnLogf(int level, const char* module, const char* tag, int line, const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = FormatStringV(format, args);
  va_end(args);
  Write(Writer::kConn, level, module, tag, line, text);
}

void ConnSdkLogf(int level, const char* module, const char* tag, int line, const char* format,
                 ...) {
  va_list args;
  va_start(args, format);
  std::string text = FormatStringV(format, args);
  va_end(args);
  Write(Writer::kSdk, level, module, tag, line, text);
}

void SetConnLogCaptureForTest(std::function<void(const ConnLogLine&)> capture) {
  auto next = capture ? std::make_shared<Capture>(std::move(capture)) : nullptr;
  std::lock_guard<std::mutex> guard(g_capture_lock);
  g_capture = std::move(next);
}
