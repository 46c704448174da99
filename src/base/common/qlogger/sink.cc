/*
 * In the base sink, Log and Flush take mutex_ and then call the derived WriteRecord and
 * FlushOutput, so the header text, scramble key and formatter those read cannot change partway
 * through a line.
 */
#include "base/common/qlogger/sink.h"

namespace qlogger {

sink::~sink() = default;

void sink::SetLevel(int level) { level_.store(level, std::memory_order_relaxed); }

void sink::SetScrambleKey(std::string key) {
  std::lock_guard<std::mutex> lock(mutex_);
  scramble_key_ = std::move(key);
}

void sink::SetCallback(std::function<void()>) {}

int sink::GetLevel() const { return level_.load(std::memory_order_relaxed); }

void sink::Log(const log_record& record) {
  std::lock_guard<std::mutex> lock(mutex_);
  WriteRecord(record);
}

void sink::Flush() {
  std::lock_guard<std::mutex> lock(mutex_);
  FlushOutput();
}

void sink::SetFileName(std::string) {}

void sink::SetFileLimits(uint64_t, uint64_t) {}

void sink::SetHeaderInfo(std::string text) {
  std::lock_guard<std::mutex> lock(mutex_);
  header_info_ = std::move(text);
}

// Returns a copy taken under the lock, so the caller can keep it while another thread replaces the
// text.
std::string sink::GetHeaderInfo() {
  std::lock_guard<std::mutex> lock(mutex_);
  return header_info_;
}

std::string sink::GetScrambleKey() {
  std::lock_guard<std::mutex> lock(mutex_);
  return scramble_key_;
}

void sink::Render(const log_record& record, line_buffer& out, bool full_for_raw) {
  // Raw text bypasses the formatter. For example, a record with text "abc" becomes the four bytes
  // abc plus a line feed, with no level or time prefix.
  if (record.raw != 0 && !full_for_raw) {
    out.append(record.text.data(), record.text.data() + record.text.size());
    out.push_back('\n');
    return;
  }
  formatter_.Format(record, out);
}

}  // namespace qlogger
