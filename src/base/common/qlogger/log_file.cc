/*
 * Wraps one stdio stream with a 64 KiB buffer it owns. buffered_ counts the bytes put into that
 * buffer since the last flush. Write uses the count to flush before a line would be split, and
 * Size adds it because those bytes are not on disk yet.
 */
#include "base/common/qlogger/log_file.h"

#include <spdlog/common.h>
#include <spdlog/details/os.h>

#include <cerrno>

#include "base/common/qlogger/log_record.h"
#include "base/common/qlogger/qlogger_ex.h"

namespace qlogger {

log_file::log_file() : buffer_(new char[kBufferSize]) {}

log_file::~log_file() { Close(); }

void log_file::Open(const std::string& name, bool truncate, int attempts) {
  Close();
  name_ = name;
  // Out-of-range counts fall back to the maximum: 0, a negative number or 9 all become 5.
  if (attempts <= 0 || attempts > 5) attempts = 5;
  // "e": the descriptor is not inherited by child processes.
  const char* mode = truncate ? "wbe" : "abe";
  int error = 0;
  for (int i = 0; i < attempts; ++i) {
    spdlog::details::os::create_dir(spdlog::details::os::dir_name(name));
    file_ = std::fopen(name.c_str(), mode);
    if (file_ != nullptr) {
      std::setvbuf(file_, buffer_.get(), _IOFBF, kBufferSize);
      buffered_ = 0;
      return;
    }
    error = errno;
    if (i + 1 < attempts) SleepForMs(20);
  }
  throw qlogger_ex("Failed opening file " + name + " for writing", error);
}

void log_file::Close() {
  if (file_ != nullptr) {
    std::fclose(file_);
    file_ = nullptr;
  }
  buffered_ = 0;
}

void log_file::Write(const char* data, size_t size) {
  if (file_ == nullptr) throw qlogger_ex("Failed writing to file " + name_ + ": file is not open");
  // E.g. 60,000 bytes buffered plus an 8,000-byte line exceeds 65,536, so the buffered lines are
  // flushed first and the new line starts the buffer.
  if (buffered_ + size > kBufferSize) Flush();
  if (std::fwrite(data, 1, size, file_) != size) {
    const int error = errno;
    buffered_ = 0;
    throw qlogger_ex("Failed writing to file " + name_, error);
  }
  buffered_ += size;
  if (size > kBufferSize) Flush();
}

void log_file::Flush() {
  if (file_ == nullptr) return;
  buffered_ = 0;
  if (std::fflush(file_) != 0) throw qlogger_ex("Failed flushing file " + name_, errno);
}

uint64_t log_file::Size() {
  if (file_ == nullptr) throw qlogger_ex("Cannot use size() on closed file " + name_);
  try {
    // filesize reports what the descriptor already holds on disk; stdio's buffered bytes are not
    // there yet.
    return static_cast<uint64_t>(spdlog::details::os::filesize(file_)) + buffered_;
  } catch (const spdlog::spdlog_ex& e) {
    throw qlogger_ex(e.what());
  }
}

}  // namespace qlogger
