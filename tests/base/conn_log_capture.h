// Collects the connection library's log lines written while it lives.
#pragma once

#include <string>
#include <vector>

#include "base/log/conn_log.h"

namespace conn_test {

// Lines are kept in arrival order and pushed without a lock.
class LogCapture {
 public:
  LogCapture() {
    SetConnLogCaptureForTest([this](const ConnLogLine& line) { lines_.push_back(line); });
  }
  ~LogCapture() { SetConnLogCaptureForTest(nullptr); }
  // The installed capture refers to this object, so copies are refused; only the destructor
  // removes the capture.
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  const std::vector<ConnLogLine>& lines() const { return lines_; }
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const auto& l : lines_) out.push_back(l.text);
    return out;
  }

 private:
  std::vector<ConnLogLine> lines_;
};

}  // namespace conn_test
