/*
 * Keeps the report sink in a shared_ptr guarded by one mutex: BaseReport copies the pointer under
 * the lock, then formats and calls the sink outside it, and SetBaseReportSink swaps the pointer
 * under the same lock.
 */
#include "base/log/base_report.h"

#include <cstdarg>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "base/strings/format_string.h"

namespace {

// Function-local statics are built on first use, so reports made during another file's static
// initialisation still find a constructed lock and slot.
std::mutex& SinkLock() {
  static std::mutex lock;
  return lock;
}

// Swapped as a whole, so a report keeps its sink alive while it runs.
std::shared_ptr<const BaseReportSink>& SinkSlot() {
  static std::shared_ptr<const BaseReportSink> slot;
  return slot;
}

std::shared_ptr<const BaseReportSink> CurrentSink() {
  std::lock_guard<std::mutex> guard(SinkLock());
  return SinkSlot();
}

}  // namespace

const char* BaseReportLabel(int level) {
  switch (level) {
    case kBaseReportImport:
      return "[import]";
    case kBaseReportError:
      return "[error ]";
    case kBaseReportWarning:
      return "[warn  ]";
    case kBaseReportNotice:
      return "[notice]";
    case kBaseReportDebug:
      return "[debug ]";
    default:
      return "[      ]";
  }
}

void BaseReport(int level, const char* module, int line, const char* format, ...) {
  if (level > kBaseReportThreshold) return;
  std::shared_ptr<const BaseReportSink> sink = CurrentSink();
  // Without a sink nothing is formatted.
  if (!sink) return;
  va_list args;
  va_start(args, format);
  std::string text = FormatStringV(format, args);
  va_end(args);
  const char* name = module != nullptr ? module : "unnamed";
  std::string rendered =
      FormatString("%s %s(%d) %s", BaseReportLabel(level), name, line, text.c_str());
  (*sink)(level, name, rendered.c_str());
}

BaseReportSink SetBaseReportSink(BaseReportSink sink) {
  std::shared_ptr<const BaseReportSink> next;
  // An empty function is stored as a null pointer, so BaseReport's null check alone decides
  // whether anything is rendered.
  if (sink) next = std::make_shared<const BaseReportSink>(std::move(sink));
  std::shared_ptr<const BaseReportSink> previous;
  {
    std::lock_guard<std::mutex> guard(SinkLock());
    previous = std::exchange(SinkSlot(), std::move(next));
  }
  return previous ? *previous : BaseReportSink();
}
