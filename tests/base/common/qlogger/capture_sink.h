/*
 * Helpers for the qlogger tests: a scoped manual log clock, a sink that records rendered lines and
 * flush positions, a strict parser for the rendered line layout, and a polling wait.
 * capture_sink's accessors lock the mutex_ it inherits from qlogger::sink. That lets a test read
 * results while the worker is still writing.
 */
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/common/qlogger/log_context.h"
#include "base/common/qlogger/sink.h"
#include "platform/manual_clock.h"

namespace qlogger_test {

// Makes a manual clock the logging library's clock while it lives.
class ScopedLogClock {
 public:
  ScopedLogClock() { qlogger::SetLogClock(&clock_); }
  // Clears the library's clock on destruction, so the library is not left pointing at a destroyed
  // clock.
  ~ScopedLogClock() { qlogger::SetLogClock(nullptr); }
  ScopedLogClock(const ScopedLogClock&) = delete;
  ScopedLogClock& operator=(const ScopedLogClock&) = delete;

  void Advance(uint64_t ms) { clock_.Advance(ms); }
  uint64_t NowMs() { return clock_.MonotonicMs(); }

 private:
  vexo::platform::ManualClock clock_;
};

// Keeps every rendered line and counts flushes.
class capture_sink : public qlogger::sink {
 public:
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Returns a copy, so the caller can iterate without holding the lock.
    return lines_;
  }
  size_t LineCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_.size();
  }
  int Flushes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return flushes_;
  }
  // Flushes that came after the sink had kept more than `lines` lines.
  int FlushesAfter(size_t lines) {
    std::lock_guard<std::mutex> lock(mutex_);
    int n = 0;
    // flush_points_ holds the line count at each flush; with points {1, 3}, FlushesAfter(1) is 1.
    for (size_t kept : flush_points_) n += kept > lines ? 1 : 0;
    return n;
  }
  // Runs before each line is kept (on the worker thread, under the lock).
  std::function<void(const qlogger::log_record&)> on_write;

 protected:
  void WriteRecord(const qlogger::log_record& record) override {
    if (on_write) on_write(record);
    qlogger::line_buffer line;
    Render(record, line);
    lines_.emplace_back(line.data(), line.size());
  }
  void FlushOutput() override {
    ++flushes_;
    // Records how many lines existed at this flush, for FlushesAfter.
    flush_points_.push_back(lines_.size());
  }

 private:
  std::vector<std::string> lines_;
  int flushes_ = 0;
  std::vector<size_t> flush_points_;
};

// The fields of a rendered line; ParseLine fails on any deviation from
// "[MMDD hh:mm:ss.mmm][elapsed][L][context:tid][module:line]" + "[tag]"... + ":" text "\n".
struct ParsedLine {
  std::string time;  // "MMDD hh:mm:ss.mmm"
  long long elapsed = 0;
  char level = 0;
  std::string context;
  unsigned long tid = 0;
  std::string source;  // "module:line" or ":"
  std::vector<std::string> tags;
  std::string text;
};

inline bool ParseLine(const std::string& s, ParsedLine* out) {
  auto digits = [&](size_t from, size_t n) {
    if (from + n > s.size()) return false;
    for (size_t i = from; i < from + n; ++i)
      if (s[i] < '0' || s[i] > '9') return false;
    return true;
  };
  // Checks the fixed 19-character time prefix at indices 0..18 and the final newline; 20 is that
  // prefix plus at least the newline.
  if (s.size() < 20 || s[0] != '[' || !digits(1, 4) || s[5] != ' ' || !digits(6, 2) ||
      s[8] != ':' || !digits(9, 2) || s[11] != ':' || !digits(12, 2) || s[14] != '.' ||
      !digits(15, 3) || s[18] != ']' || s.back() != '\n') {
    return false;
  }
  out->time = s.substr(1, 17);
  size_t pos = 19;
  // Reads one bracketed field up to the first ']' and moves pos past it, so a field value cannot
  // itself contain ']'.
  auto field = [&](std::string* value) {
    if (pos >= s.size() || s[pos] != '[') return false;
    size_t end = s.find(']', pos);
    if (end == std::string::npos) return false;
    *value = s.substr(pos + 1, end - pos - 1);
    pos = end + 1;
    return true;
  };
  std::string v;
  if (!field(&v) || v.empty()) return false;
  size_t used = 0;
  out->elapsed = std::stoll(v, &used);
  if (used != v.size()) return false;
  if (!field(&v) || v.size() != 1 || std::string("DIWECO").find(v[0]) == std::string::npos)
    return false;
  out->level = v[0];
  if (!field(&v)) return false;
  // Splits at the last colon, so the context may contain colons; the thread id after it must be
  // nonempty digits.
  size_t colon = v.rfind(':');
  if (colon == std::string::npos || colon + 1 == v.size() ||
      v.find_first_not_of("0123456789", colon + 1) != std::string::npos)
    return false;
  out->context = v.substr(0, colon);
  out->tid = std::stoul(v.substr(colon + 1));
  if (!field(&out->source) || out->source.find(':') == std::string::npos) return false;
  out->tags.clear();
  // Zero or more bracketed tags may come before the ':' that starts the text.
  while (pos < s.size() && s[pos] == '[') {
    if (!field(&v)) return false;
    out->tags.push_back(v);
  }
  if (pos >= s.size() || s[pos] != ':') return false;
  // The text runs from after the ':' to just before the trailing newline.
  out->text = s.substr(pos + 1, s.size() - pos - 2);
  return true;
}

// Polls until pred() holds or 10 s have passed.
inline bool WaitUntil(const std::function<bool()>& pred) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!pred()) {
    // Uses the real steady clock, not a manual one, so it still times out when a test's manual
    // clock never advances.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace qlogger_test
