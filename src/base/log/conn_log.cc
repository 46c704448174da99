#include "base/log/conn_log.h"

#include <memory>
#include <mutex>

#include "base/log/log_writer.h"

namespace {

using Capture = std::function<void(const ConnLogLine&)>;

std::mutex g_capture_lock;
std::shared_ptr<Capture> g_capture;

}  // namespace

void ConnLog(int level, const char* module, const char* tag, int line, const std::string& text) {
  QCWriteLog(MakeLogTags(tag), level, module, line, text);
  std::shared_ptr<Capture> capture;
  {
    std::lock_guard<std::mutex> guard(g_capture_lock);
    capture = g_capture;
  }
  if (capture) (*capture)(ConnLogLine{level, module, tag, text});
}

void SetConnLogCaptureForTest(std::function<void(const ConnLogLine&)> capture) {
  auto next = capture ? std::make_shared<Capture>(std::move(capture)) : nullptr;
  std::lock_guard<std::mutex> guard(g_capture_lock);
  g_capture = std::move(next);
}
