#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

namespace qlogger {

// One open log file, written through a stdio buffer that only ever holds
// whole lines: a line that does not fit behind the buffered ones is preceded
// by a flush, and a line longer than the buffer is written and flushed on its
// own. A process killed between two writes thus leaves only complete lines in
// the file. Used by one thread at a time (the owning sink's lock).
class log_file {
 public:
  log_file();
  ~log_file();
  log_file(const log_file&) = delete;
  log_file& operator=(const log_file&) = delete;

  // Closes the open file, creates missing folders of the name and opens it
  // for appending (or truncated). Up to 5 attempts, 20 ms apart; then throws
  // qlogger_ex "Failed opening file <name> for writing". attempts > 0 lowers
  // the number of attempts (a later retry after a failed open).
  void Open(const std::string& name, bool truncate, int attempts = 5);
  void Close();
  bool IsOpen() const { return file_ != nullptr; }
  const std::string& name() const { return name_; }

  // Throws qlogger_ex "Failed writing to file <name>" on a short write.
  void Write(const char* data, size_t size);
  // Hands the buffered lines to the operating system.
  void Flush();
  // Size of the open file on disk plus what is buffered.
  uint64_t Size();

 private:
  static constexpr size_t kBufferSize = 64 * 1024;
  std::FILE* file_ = nullptr;
  std::string name_;
  std::unique_ptr<char[]> buffer_;
  size_t buffered_ = 0;
};

}  // namespace qlogger
