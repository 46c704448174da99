#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/common/qlogger/log_file.h"
#include "base/common/qlogger/sink.h"

namespace qlogger {

// Writes lines to numbered files: file 1 is always the one being written,
// higher numbers are older. When a line would take file 1 past the maximum
// size, the rotation hook is called, file k is renamed to k + 1 (the oldest is
// overwritten), a fresh file 1 starts with the header-info line, and the line
// follows. Lines are scrambled with the key when it is not empty.
class rotating_file_sink : public sink {
 public:
  // Opens file 1 for appending; throws qlogger_ex when it cannot.
  rotating_file_sink(std::string base_name, uint64_t max_size, uint64_t max_files,
                     std::string scramble_key, bool rotate_on_open);
  ~rotating_file_sink() override;

  void SetCallback(std::function<void()> callback) override;
  // Closes the file and continues in file 1 of the new base name.
  void SetFileName(std::string name) override;
  // A value of 0 keeps the current one.
  void SetFileLimits(uint64_t max_size, uint64_t max_files) override;

  // File number k of a base name: stem + k + extension, the base name split
  // at its last dot (no extension when there is no dot, the dot is first or
  // last, or a folder separator follows it).
  static std::string FileName(const std::string& base_name, uint64_t k);

  uint64_t CurrentSizeForTest();

 protected:
  void WriteRecord(const log_record& record) override;
  void FlushOutput() override;

 private:
  void OpenFirst();
  void Rotate();

  std::string base_name_;
  uint64_t max_size_;
  uint64_t max_files_;
  uint64_t current_size_ = 0;
  log_file file_;
  // Guarded by its own lock, not the sink's: the hook runs on the worker while
  // the sink's lock is held, and may itself set a new hook.
  std::mutex hook_mutex_;
  std::function<void()> rotation_hook_;
  int64_t last_reopen_attempt_ = 0;  // steady ns
};

std::shared_ptr<rotating_file_sink> CreateRotatingFileSink(const std::string& base_name,
                                                           uint64_t max_size, uint64_t max_files,
                                                           const std::string& scramble_key,
                                                           bool rotate_on_open);

}  // namespace qlogger
