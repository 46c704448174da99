#ifndef VEXO_BASE_LOG_BASE_REPORT_H_
#define VEXO_BASE_LOG_BASE_REPORT_H_

#include <functional>

// Report levels of the base library's diagnostics.
enum BaseReportLevel {
  kBaseReportImport = 0,
  kBaseReportError = 1,
  kBaseReportWarning = 2,
  kBaseReportNotice = 3,
  kBaseReportDebug = 4,
};

// Reports at or below this level pass to the sink.
constexpr int kBaseReportThreshold = kBaseReportDebug;

// Receives one formatted report: its level, its module name and the line
// "<label> <module>(<source line>) <text>", for example
// "[error ] Timer(120) SetTimer Fail, Task = NULL".
using BaseReportSink = std::function<void(int level, const char* module, const char* line)>;

// The diagnostic call of every base-library module ("vexonet", "vexofile",
// "fevent", "thread", "task", "Timer", "lock", "event", "unnamed").
// Formats and hands the report to the sink when one is set and the level is
// at or below kBaseReportThreshold; otherwise does nothing (the format is not
// even evaluated). Any thread may call it; the sink runs on the caller's
// thread, outside any lock of this module.
void BaseReport(int level, const char* module, int line, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

// Installs the report sink (an empty function removes it) and returns the
// previous one. The program runs without a sink, so reports produce no
// output; tests and a log bridge may install one. Any thread may call it; a
// report already past the sink check may still reach the previous sink.
BaseReportSink SetBaseReportSink(BaseReportSink sink);

// "[import]", "[error ]", "[warn  ]", "[notice]", "[debug ]"; "[      ]" for
// any other level.
const char* BaseReportLabel(int level);

#endif  // VEXO_BASE_LOG_BASE_REPORT_H_
