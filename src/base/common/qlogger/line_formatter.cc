/*
 * Renders a log_record into one text line, appending to a caller-owned buffer. The first part is a
 * date-and-time prefix that is cached per whole second. After it come the milliseconds, the
 * elapsed time since the logger started, the level letter, the thread, the source and the tags,
 * and the line ends with the text and a line feed. The cached prefix is the formatter's only
 * state, so only the prefix is rebuilt when the second changes.
 */
#include "base/common/qlogger/line_formatter.h"

#include <spdlog/details/os.h>

#include <cstring>

namespace qlogger {
namespace {

inline void Append(line_buffer& out, std::string_view text) {
  out.append(text.data(), text.data() + text.size());
}

// Writes the last two decimal digits, zero-padded; for example 7 gives "07" and 123 gives "23".
inline void PutTwoDigits(char* at, int value) {
  at[0] = static_cast<char>('0' + value / 10 % 10);
  at[1] = static_cast<char>('0' + value % 10);
}

template <typename Int>
inline void AppendInt(line_buffer& out, Int value) {
  qfmt::format_int text(value);
  out.append(text.data(), text.data() + text.size());
}

}  // namespace

char line_formatter::LevelLetter(int level) {
  static constexpr char kLetters[] = {'D', 'I', 'W', 'E', 'C', 'O'};
  return level >= 0 && level <= 5 ? kLetters[level] : '?';
}

void line_formatter::Format(const log_record& record, line_buffer& out) {
  // Floor division, so negative times still map to the second that contains them: wall_time -1
  // gives second -1, not 0.
  constexpr int64_t kTicksPerSecond = 10000000;  // wall time is in 100 ns units
  int64_t second = record.wall_time / kTicksPerSecond;
  if (record.wall_time < 0 && record.wall_time % kTicksPerSecond != 0) --second;
  // The prefix is rebuilt only when the second changes, and localtime runs only then.
  if (second != cached_second_) {
    cached_second_ = second;
    cached_tm_ = spdlog::details::os::localtime(static_cast<std::time_t>(second));
    char* p = prefix_;
    *p++ = '[';
    PutTwoDigits(p, cached_tm_.tm_mon + 1);
    PutTwoDigits(p + 2, cached_tm_.tm_mday);
    p += 4;
    *p++ = ' ';
    PutTwoDigits(p, cached_tm_.tm_hour);
    p[2] = ':';
    PutTwoDigits(p + 3, cached_tm_.tm_min);
    p[5] = ':';
    PutTwoDigits(p + 6, cached_tm_.tm_sec);
    p[8] = '.';
    p += 9;
    // Always 15 characters: "[", MMDD, a space, "hh:mm:ss".
    prefix_size_ = static_cast<size_t>(p - prefix_);
  }
  out.append(prefix_, prefix_ + prefix_size_);

  // 100 ns ticks divided by 10000 give milliseconds; for example 12345678901 gives 1234567, and %
  // 1000 gives 567. Because C++ remainders take the sign of the dividend, negative times are
  // shifted back into 0 to 999 below.
  int millis = static_cast<int>((record.wall_time / 10000) % 1000);
  if (millis < 0) millis += 1000;
  char ms[3] = {static_cast<char>('0' + millis / 100), static_cast<char>('0' + millis / 10 % 10),
                static_cast<char>('0' + millis % 10)};
  out.append(ms, ms + 3);

  Append(out, "][");
  // The difference is divided by 1000000 to give whole milliseconds; for example 2500000 prints 2.
  AppendInt(out, (record.steady_time - record.logger_start) / 1000000);
  Append(out, "][");
  out.push_back(LevelLetter(record.level));
  Append(out, "][");
  Append(out, record.thread_context);
  out.push_back(':');
  AppendInt(out, record.thread_id);
  Append(out, "][");
  if (record.line != 0) {
    if (record.module != nullptr) Append(out, record.module);
    out.push_back(':');
    AppendInt(out, record.line);
  } else {
    out.push_back(':');
  }
  out.push_back(']');
  for (const std::string& tag : record.tags) {
    out.push_back('[');
    Append(out, tag);
    out.push_back(']');
  }
  out.push_back(':');
  Append(out, record.text);
  out.push_back('\n');
}

}  // namespace qlogger
