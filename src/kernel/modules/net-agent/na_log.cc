/*
 * Formats the printf-style arguments into one string and writes it under the NetAgent tag with
 * level, class and line.
 */
#include "kernel/modules/net-agent/na_log.h"

#include <cstdarg>

#include "base/strings/format_string.h"

void NALog(int level, const char* cls, int line, const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = FormatStringV(format, args);
  va_end(args);
  QCWriteLog(MakeLogTags(kNetAgentLogTag), level, cls, line, text);
}
