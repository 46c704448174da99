/*
 * Writes rendered, scrambled lines to numbered files derived from the base name; file 1 is always
 * the one being written. Each line's size is added before it is written. When the total passes
 * max_size_, the rotation hook runs, older files shift up by one number, file 1 is reopened empty,
 * and the stored header-info line is written ahead of the record. A failed open leaves the sink
 * without a file, and later writes retry the open at most once a second.
 */
#include "base/common/qlogger/rotating_file_sink.h"

#include <spdlog/details/file_helper.h>
#include <spdlog/details/os.h>

#include "base/common/qlogger/log_context.h"
#include "base/common/qlogger/qlogger_ex.h"
#include "base/common/qlogger/scramble.h"

namespace qlogger {

namespace os = spdlog::details::os;

rotating_file_sink::rotating_file_sink(std::string base_name, uint64_t max_size, uint64_t max_files,
                                       std::string scramble_key, bool rotate_on_open)
    : base_name_(std::move(base_name)),
      max_size_(max_size),
      max_files_(max_files == 0 ? 1 : max_files) {
  scramble_key_ = std::move(scramble_key);
  OpenFirst();
  // An existing non-empty file 1 is shifted away so that this run starts in an empty file.
  if (rotate_on_open && current_size_ > 0) {
    Rotate();
    current_size_ = 0;
  }
}

rotating_file_sink::~rotating_file_sink() = default;

std::string rotating_file_sink::FileName(const std::string& base_name, uint64_t k) {
  auto [stem, ext] = spdlog::details::file_helper::split_by_extension(base_name);
  // E.g. "logs/app.txt" with k = 3 gives "logs/app3.txt".
  return stem + std::to_string(k) + ext;
}

void rotating_file_sink::OpenFirst() {
  file_.Open(FileName(base_name_, 1), false);
  current_size_ = file_.Size();
}

void rotating_file_sink::SetCallback(std::function<void()> callback) {
  std::lock_guard<std::mutex> lock(hook_mutex_);
  rotation_hook_ = std::move(callback);
}

void rotating_file_sink::SetFileName(std::string name) {
  std::lock_guard<std::mutex> lock(mutex_);
  file_.Close();
  base_name_ = std::move(name);
  OpenFirst();
}

void rotating_file_sink::SetFileLimits(uint64_t max_size, uint64_t max_files) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (max_size != 0) max_size_ = max_size;
  if (max_files != 0) max_files_ = max_files;
}

uint64_t rotating_file_sink::CurrentSizeForTest() {
  std::lock_guard<std::mutex> lock(mutex_);
  return current_size_;
}

void rotating_file_sink::Rotate() {
  file_.Close();
  // Goes from the highest number down, so each target has already been moved on. With max_files_
  // 3, file 2 becomes 3 (replacing the old 3), then file 1 becomes 2. With max_files_ 1 the loop
  // never runs.
  for (uint64_t k = max_files_ - 1; k >= 1; --k) {
    const std::string source = FileName(base_name_, k);
    if (!os::path_exists(source)) continue;
    const std::string target = FileName(base_name_, k + 1);
    bool renamed = false;
    for (int attempt = 0; attempt < 8; ++attempt) {
      // The target is removed first because on some platforms rename does not replace an existing
      // file; up to 8 tries, 100 ms apart.
      os::remove_if_exists(target);
      if (os::rename(source, target) == 0) {
        renamed = true;
        break;
      }
      SleepForMs(100);
    }
    if (!renamed) {
      // File 1 starts afresh anyway, so the log cannot grow past its limit.
      file_.Open(FileName(base_name_, 1), true);
      current_size_ = 0;
    }
  }
  file_.Open(FileName(base_name_, 1), true);
}

void rotating_file_sink::WriteRecord(const log_record& record) {
  if (!file_.IsOpen()) {
    // A failed open left no file: try once more, at most once per second.
    const int64_t now = SteadyTimeNow();
    if (last_reopen_attempt_ != 0 && now - last_reopen_attempt_ < 1000000000) {
      throw qlogger_ex("Failed writing to file " + file_.name() + ": file is not open");
    }
    last_reopen_attempt_ = now;
    // attempts = 1: a single try, without Open's 20 ms retries.
    file_.Open(FileName(base_name_, 1), false, 1);
    current_size_ = file_.Size();
  }

  line_buffer line;
  Render(record, line);
  current_size_ += line.size();
  // E.g. max_size_ 1,000 with 990 written and a 20-byte line: 1,010 exceeds the limit, so this
  // line goes to the new file.
  if (current_size_ > max_size_) {
    std::function<void()> hook;
    {
      std::lock_guard<std::mutex> lock(hook_mutex_);
      // The hook is copied under its own lock and run outside it, so SetCallback never waits for a
      // running hook.
      hook = rotation_hook_;
    }
    if (hook) hook();
    Rotate();
    // The new file's count starts with the pending line, and the header's size is added after it.
    current_size_ = line.size();

    log_record header;
    header.level = level::kInfo;
    header.wall_time = WallTimeNow();
    header.thread_id = CurrentThreadId();
    header.steady_time = record.steady_time;
    header.logger_start = record.logger_start;
    header.text = header_info_;
    line_buffer header_line;
    Render(header, header_line);
    ScrambleLine(header_line.data(), header_line.size(), scramble_key_);
    file_.Write(header_line.data(), header_line.size());
    current_size_ += header_line.size();
  }
  ScrambleLine(line.data(), line.size(), scramble_key_);
  file_.Write(line.data(), line.size());
}

void rotating_file_sink::FlushOutput() { file_.Flush(); }

std::shared_ptr<rotating_file_sink> CreateRotatingFileSink(const std::string& base_name,
                                                           uint64_t max_size, uint64_t max_files,
                                                           const std::string& scramble_key,
                                                           bool rotate_on_open) {
  try {
    return std::make_shared<rotating_file_sink>(base_name, max_size, max_files, scramble_key,
                                                rotate_on_open);
  } catch (...) {
    ReportLoggerError("nullptr @ rotating_file");
    return nullptr;
  }
}

}  // namespace qlogger
