#pragma once

#include <cstdint>
#include <ctime>

#include "base/common/qlogger/log_record.h"
#include "base/common/qlogger/qfmt.h"

namespace qlogger {

// A rendered line: 250 bytes in place, on the heap only for longer lines.
using line_buffer = qfmt::basic_memory_buffer<char, 250>;

// Renders records into the SDK's line layout:
//   [MMDD hh:mm:ss.mmm][elapsed][L][context:tid][module:line][tag]...:text\n
// elapsed is (steady time - logger start) in whole ms; a line of 0 prints
// the source field as "[:]". The date prefix is rebuilt once per second.
// Not thread-safe: each sink owns one and uses it under its lock.
class line_formatter {
 public:
  // Appends the rendered line (ending in a line feed) to out.
  void Format(const log_record& record, line_buffer& out);

  // The level letter: D I W E C O for 0 to 5, '?' otherwise.
  static char LevelLetter(int level);

 private:
  int64_t cached_second_ = INT64_MIN;
  std::tm cached_tm_{};
  char prefix_[32] = {};  // "[MMDD hh:mm:ss."
  size_t prefix_size_ = 0;
};

}  // namespace qlogger
