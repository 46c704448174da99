/*
 * Three simple sinks: standard output under a process-wide console lock, debugger output, and a
 * hook that receives each line as a string. Each one renders the record into a local line buffer
 * and writes it at once, and each FlushOutput does nothing.
 */
#include "base/common/qlogger/simple_sinks.h"

#include <cstdio>
#include <mutex>

#include "base/common/qlogger/log_context.h"
#include "base/common/qlogger/scramble.h"

namespace qlogger {
namespace {

std::mutex& ConsoleMutex() {
  static std::mutex* mutex = new std::mutex;  // never destroyed, see log_context.cc
  return *mutex;
}

}  // namespace

void stdout_console_sink::Log(const log_record& record) {
  std::lock_guard<std::mutex> lock(ConsoleMutex());
  WriteRecord(record);
}

void stdout_console_sink::Flush() {}

void stdout_console_sink::WriteRecord(const log_record& record) {
  line_buffer line;
  Render(record, line);
  std::fwrite(line.data(), 1, line.size(), stdout);
}

void stdout_console_sink::FlushOutput() {}

void debugger_sink::WriteRecord(const log_record& record) {
  line_buffer line;
  Render(record, line);
  WriteDebuggerOutput(std::string_view(line.data(), line.size()));
}

void debugger_sink::FlushOutput() {}

hook_sink::hook_sink(Callback callback) : callback_(std::move(callback)) {}

void hook_sink::WriteRecord(const log_record& record) {
  line_buffer line;
  // Unlike the other sinks, raw records get the full formatted line here. scramble_key_ is read
  // without locking because sink::Log already holds mutex_ while WriteRecord runs.
  Render(record, line, /*full_for_raw=*/true);
  ScrambleLine(line.data(), line.size(), scramble_key_);
  callback_(std::string(line.data(), line.size()));
}

void hook_sink::FlushOutput() {}

std::shared_ptr<stdout_console_sink> CreateStdoutConsoleSink() {
  // Only construction can throw here. A failure is reported, and the caller gets null instead of
  // an exception.
  try {
    return std::make_shared<stdout_console_sink>();
  } catch (...) {
    ReportLoggerError("nullptr @ stdout_console");
    return nullptr;
  }
}

std::shared_ptr<debugger_sink> CreateDebuggerSink() {
  try {
    return std::make_shared<debugger_sink>();
  } catch (...) {
    ReportLoggerError("nullptr @ debugger");
    return nullptr;
  }
}

std::shared_ptr<hook_sink> CreateHookSink(hook_sink::Callback callback) {
  return std::make_shared<hook_sink>(std::move(callback));
}

}  // namespace qlogger
