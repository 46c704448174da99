#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/common/qlogger/sink.h"

namespace qlogger {

// Writes lines to standard output unchanged, under one console lock shared by
// every standard-output sink so that lines of different loggers never mix.
class stdout_console_sink : public sink {
 public:
  void Log(const log_record& record) override;
  void Flush() override;

 protected:
  void WriteRecord(const log_record& record) override;
  void FlushOutput() override;
};

// Writes lines to the debugger output (WriteDebuggerOutput: standard error
// when VEXO_LOG_DEBUG_OUTPUT is set, nowhere otherwise).
class debugger_sink : public sink {
 protected:
  void WriteRecord(const log_record& record) override;
  void FlushOutput() override;
};

// Hands each fully rendered line (line feed included, scrambled when the sink
// has a key) to a callable on the logger's worker thread. An empty callable
// throws std::bad_function_call, which the logger core reports.
class hook_sink : public sink {
 public:
  using Callback = std::function<void(const std::string&)>;
  explicit hook_sink(Callback callback);

 protected:
  void WriteRecord(const log_record& record) override;
  void FlushOutput() override;

 private:
  Callback callback_;
};

std::shared_ptr<stdout_console_sink> CreateStdoutConsoleSink();
std::shared_ptr<debugger_sink> CreateDebuggerSink();
std::shared_ptr<hook_sink> CreateHookSink(hook_sink::Callback callback);

}  // namespace qlogger
